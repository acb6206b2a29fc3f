#pragma once
// QEMU-style option values for the fake executables: items separated by ","
// where ",," stands for a literal comma.
#include <optional>
#include <string>
#include <vector>

namespace kestrel::fakes {

inline std::vector<std::string> splitOptions(const std::string& text) {
    std::vector<std::string> items(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ',') {
            items.back() += ',';
            ++i;
        } else if (text[i] == ',') {
            items.emplace_back();
        } else {
            items.back() += text[i];
        }
    }
    return items;
}

// The value of "key=value" in an option list.
inline std::optional<std::string> optionValue(const std::string& text, const std::string& key) {
    for (const auto& item : splitOptions(text))
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return std::nullopt;
}

// The value following a flag such as "-qmp" whose option text passes the test.
template <typename Test>
std::optional<std::string> argumentAfter(int argc, char** argv, const std::string& flag, Test test) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == flag && test(std::string(argv[i + 1]))) return std::string(argv[i + 1]);
    return std::nullopt;
}

}  // namespace kestrel::fakes

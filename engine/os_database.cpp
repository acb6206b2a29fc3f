#include "engine/os_database.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/osinfo_library.h"

namespace kestrel {

namespace Osinfo {

namespace {

std::optional<Library> load() {
    // Local: the library's names must not stand in for anyone else's.
    void* handle = ::dlopen("libosinfo-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    bool complete = true;
    Library library{};
    // GLib's functions are found through libosinfo's own dependencies.
#define KESTREL_OSINFO_RESOLVE(name)                                 \
    {                                                                \
        void* address = ::dlsym(handle, #name);                      \
        complete = complete && address;                              \
        library.name = reinterpret_cast<decltype(&::name)>(address); \
    }
    KESTREL_OSINFO_FUNCTIONS(KESTREL_OSINFO_RESOLVE)
#undef KESTREL_OSINFO_RESOLVE
    if (!complete) {
        ::dlclose(handle);
        return std::nullopt;
    }
    return library;
}

// A database as one loader read it; kept for the life of the process.
struct Database {
    OsinfoLoader* loader = nullptr;
    OsinfoDb* db = nullptr;
};

// Only a complete database is worth asking: a file that failed to parse
// leaves it without whatever that file described, and the error is noted by
// nobody (an unknown medium is quiet), so a partial one still serves.
Database read(const Library& library, bool withKestrel) {
    Database database;
    database.loader = library.osinfo_loader_new();
    GError* error = nullptr;
    const auto forget = [&] {
        if (error) library.g_error_free(error);
        error = nullptr;
    };
    if (withKestrel) {
        // Kestrel's systems first, so that they are asked before the
        // system's placeholders for releases it does not know ("Fedora" for
        // any Fedora after 37); then the system's database, whose install
        // scripts they point at.
        library.osinfo_loader_process_path(database.loader, OSDatabase::kestrelDatabase().c_str(), &error);
        forget();
        library.osinfo_loader_process_system_path(database.loader, &error);
    } else {
        // The system's database overridden file by file by what the user
        // imported (osinfo-db-import --local or --user).
        library.osinfo_loader_process_default_path(database.loader, &error);
    }
    forget();
    database.db = library.osinfo_loader_get_db(database.loader);
    return database;
}

bool identifies(const Library& library, OsinfoDb* db, OsinfoMedia* media) {
    return db && library.osinfo_db_identify_media(db, media);
}

// osinfo-db's stand-in for the releases after the last it describes, such as
// http://fedoraproject.org/fedora/unknown.
bool placeholder(const Library& library, OsinfoMedia* media) {
    OsinfoOs* os = library.osinfo_media_get_os(media);
    if (!os) return true;
    const gchar* id = library.osinfo_entity_get_id(OSINFO_ENTITY(os));
    const bool unknown = id && std::string_view(id).ends_with("/unknown");
    library.g_object_unref(os);
    return unknown;
}

OsinfoMedia* mediaAt(const Library& library, const std::filesystem::path& medium) {
    GError* error = nullptr;
    OsinfoMedia* media = library.osinfo_media_create_from_location(medium.c_str(), nullptr, &error);
    if (error) library.g_error_free(error);
    return media;
}

}  // namespace

const Library* library() {
    static std::mutex lock;
    static std::optional<Library> opened;
    std::lock_guard guard(lock);
    // A failure is not remembered, so a library installed meanwhile is found
    // next time.
    if (!opened) opened = load();
    return opened ? &*opened : nullptr;
}

std::mutex& osinfoLock() {
    static std::mutex lock;
    return lock;
}

OsinfoMedia* identifiedMedia(const Library& library, const std::filesystem::path& medium) {
    // Only a file or a disk is read: a named pipe in the medium's place would
    // hold the caller for ever.
    struct stat status {};
    if (::stat(medium.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) return nullptr;
    // Only a bootable image is an installation medium (libosinfo's rule).
    OsinfoMedia* media = mediaAt(library, medium);
    if (!media) return nullptr;
    // The user's newer database first; Kestrel's describes only what the
    // system's does not know, knows only as a placeholder, or knows without
    // an install script (Windows 11 in Debian 12's), and is read only when it
    // is needed.
    static std::optional<Database> current;
    static std::optional<Database> withKestrel;
    if (!current) current = read(library, false);
    const bool found = identifies(library, current->db, media);
    const bool complete = found && !placeholder(library, media);
    if (complete && library.osinfo_media_supports_installer_script(media)) return media;
    if (!withKestrel) withKestrel = read(library, true);
    if (OsinfoMedia* again = mediaAt(library, medium)) {
        if (identifies(library, withKestrel->db, again) && !placeholder(library, again) &&
            (!complete || library.osinfo_media_supports_installer_script(again))) {
            library.g_object_unref(media);
            return again;
        }
        library.g_object_unref(again);
    }
    if (found) return media;
    library.g_object_unref(media);
    return nullptr;
}

}  // namespace Osinfo

namespace OSDatabase {

namespace {

namespace fs = std::filesystem;

std::string text(const gchar* value) { return value ? value : ""; }

std::optional<GuestArchitecture> architectureNamed(const std::string& name) {
    if (name == "x86_64") return GuestArchitecture::x86_64;
    if (name == "aarch64") return GuestArchitecture::arm64;
    if (name == "i386" || name == "i486" || name == "i586" || name == "i686") return GuestArchitecture::x86;
    return std::nullopt;
}

std::optional<GuestOS> systemOfFamily(const std::string& family) {
    if (family == "linux") return GuestOS::linux;
    if (family == "winnt" || family == "win9x") return GuestOS::windows;
    return std::nullopt;
}

// The resources for the medium's architecture, else those for every one.
Resources resources(const Osinfo::Library& library, OsinfoResourcesList* list, const std::string& architecture) {
    Resources found;
    if (!list) return found;
    OsinfoResources* chosen = nullptr;
    const gint count = library.osinfo_list_get_length(OSINFO_LIST(list));
    for (gint index = 0; index < count; ++index) {
        auto* entry = OSINFO_RESOURCES(library.osinfo_list_get_nth(OSINFO_LIST(list), index));
        const std::string arch = text(library.osinfo_resources_get_architecture(entry));
        if (arch == architecture) chosen = entry;
        if (arch == "all" && !chosen) chosen = entry;
    }
    if (chosen) {
        if (const gint cpus = library.osinfo_resources_get_n_cpus(chosen); cpus > 0) found.cpus = cpus;
        if (const gint64 ram = library.osinfo_resources_get_ram(chosen); ram > 0)
            found.memory = static_cast<std::uint64_t>(ram);
        if (const gint64 storage = library.osinfo_resources_get_storage(chosen); storage > 0)
            found.storage = static_cast<std::uint64_t>(storage);
    }
    library.g_object_unref(list);
    return found;
}

// A variant such as "universal-netinst" or "server" says what kind of medium
// this is; "universal" says nothing.
std::string variantOf(const Osinfo::Library& library, OsinfoMedia* media) {
    OsinfoOsVariantList* variants = library.osinfo_media_get_os_variants(media);
    if (!variants) return {};
    std::string kind;
    if (library.osinfo_list_get_length(OSINFO_LIST(variants)) > 0) {
        const std::string id =
            text(library.osinfo_entity_get_id(library.osinfo_list_get_nth(OSINFO_LIST(variants), 0)));
        kind = id.substr(id.rfind('-') == std::string::npos ? 0 : id.rfind('-') + 1);
        if (kind == "universal") kind.clear();
    }
    library.g_object_unref(variants);
    return kind;
}

bool hasScripts(const Osinfo::Library& library, OsinfoInstallScriptList* list) {
    if (!list) return false;
    const bool any = library.osinfo_list_get_length(OSINFO_LIST(list)) > 0;
    library.g_object_unref(list);
    return any;
}

}  // namespace

std::string RecognisedMedium::summary() const {
    std::string line = name;
    if (architecture) line += " \u00B7 " + std::string(kestrel::name(*architecture));
    if (!variant.empty()) line += (architecture ? " " : " \u00B7 ") + variant;
    return line;
}

fs::path kestrelDatabase() {
    const fs::path installed = KESTREL_OSINFO_DIR;
    std::error_code missing;
    if (fs::is_directory(installed, missing)) return installed;
    return KESTREL_SOURCE_OSINFO_DIR;
}

std::optional<RecognisedMedium> identify(const fs::path& medium) {
    const Osinfo::Library* library = Osinfo::library();
    if (!library) return std::nullopt;
    std::lock_guard guard(Osinfo::osinfoLock());
    const Osinfo::OwnMainContext context(*library);
    OsinfoMedia* media = Osinfo::identifiedMedia(*library, medium);
    if (!media) return std::nullopt;
    const std::unique_ptr<OsinfoMedia, decltype(library->g_object_unref)> mediaHeld(media, library->g_object_unref);
    OsinfoOs* os = library->osinfo_media_get_os(media);
    if (!os) return std::nullopt;
    const std::unique_ptr<OsinfoOs, decltype(library->g_object_unref)> osHeld(os, library->g_object_unref);
    RecognisedMedium found;
    found.osID = text(library->osinfo_entity_get_id(OSINFO_ENTITY(os)));
    found.shortID = text(library->osinfo_product_get_short_id(OSINFO_PRODUCT(os)));
    found.name = text(library->osinfo_product_get_name(OSINFO_PRODUCT(os)));
    found.version = text(library->osinfo_product_get_version(OSINFO_PRODUCT(os)));
    found.variant = variantOf(*library, media);
    found.os = systemOfFamily(text(library->osinfo_os_get_family(os)));
    const std::string architecture = text(library->osinfo_media_get_architecture(media));
    found.architecture = architectureNamed(architecture);
    found.minimum = resources(*library, library->osinfo_os_get_minimum_resources(os), architecture);
    found.recommended = resources(*library, library->osinfo_os_get_recommended_resources(os), architecture);
    found.kernel = text(library->osinfo_media_get_kernel_path(media));
    found.initrd = text(library->osinfo_media_get_initrd_path(media));
    found.expressInstallation = library->osinfo_media_supports_installer_script(media) &&
                                (hasScripts(*library, library->osinfo_media_get_install_script_list(media)) ||
                                 hasScripts(*library, library->osinfo_os_get_install_script_list(os)));
    return found;
}

}  // namespace OSDatabase

}  // namespace kestrel

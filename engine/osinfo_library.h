#pragma once
// libosinfo, opened when a medium is first looked at rather than linked: it
// brings GLib, libsoup, libxml2 and more, which would slow every start of the
// window and the command line. Its types come from its headers; its
// functions only through this table. The database objects are not safe to
// share between threads: users hold osinfoLock while they touch them.
// The casts between libosinfo's types are plain casts: checked ones would
// call into GObject's type system, which is linked to nobody here.
#define G_DISABLE_CAST_CHECKS
#include <osinfo/osinfo.h>

#include <filesystem>
#include <mutex>

namespace kestrel::Osinfo {

#define KESTREL_OSINFO_FUNCTIONS(F)                          \
    F(g_object_unref)                                        \
    F(g_error_free)                                          \
    F(g_free)                                                \
    F(g_main_context_new)                                    \
    F(g_main_context_unref)                                  \
    F(g_main_context_push_thread_default)                    \
    F(g_main_context_pop_thread_default)                     \
    F(osinfo_loader_new)                                     \
    F(osinfo_loader_get_db)                                  \
    F(osinfo_loader_process_default_path)                    \
    F(osinfo_loader_process_system_path)                     \
    F(osinfo_loader_process_path)                            \
    F(osinfo_media_create_from_location)                     \
    F(osinfo_db_identify_media)                              \
    F(osinfo_media_get_os)                                   \
    F(osinfo_media_get_architecture)                         \
    F(osinfo_media_get_kernel_path)                          \
    F(osinfo_media_get_initrd_path)                          \
    F(osinfo_media_get_os_variants)                          \
    F(osinfo_media_supports_installer_script)                \
    F(osinfo_media_get_install_script_list)                  \
    F(osinfo_entity_get_id)                                  \
    F(osinfo_product_get_name)                               \
    F(osinfo_product_get_version)                            \
    F(osinfo_product_get_short_id)                           \
    F(osinfo_os_get_family)                                  \
    F(osinfo_os_get_minimum_resources)                       \
    F(osinfo_os_get_recommended_resources)                   \
    F(osinfo_os_get_install_script_list)                     \
    F(osinfo_list_get_length)                                \
    F(osinfo_list_get_nth)                                   \
    F(osinfo_resources_get_architecture)                     \
    F(osinfo_resources_get_n_cpus)                           \
    F(osinfo_resources_get_ram)                              \
    F(osinfo_resources_get_storage)                          \
    F(osinfo_install_script_get_profile)                     \
    F(osinfo_install_script_get_expected_filename)           \
    F(osinfo_install_script_get_injection_methods)           \
    F(osinfo_install_script_set_preferred_injection_method)  \
    F(osinfo_install_script_generate_for_media)              \
    F(osinfo_install_script_generate_command_line_for_media) \
    F(osinfo_install_config_new)                             \
    F(osinfo_install_config_set_l10n_language)               \
    F(osinfo_install_config_set_l10n_keyboard)               \
    F(osinfo_install_config_set_l10n_timezone)               \
    F(osinfo_install_config_set_admin_password)              \
    F(osinfo_install_config_set_user_login)                  \
    F(osinfo_install_config_set_user_password)               \
    F(osinfo_install_config_set_user_realname)               \
    F(osinfo_install_config_set_user_administrator)          \
    F(osinfo_install_config_set_hostname)                    \
    F(osinfo_install_config_set_target_disk)                 \
    F(osinfo_install_config_set_script_disk)                 \
    F(osinfo_install_config_set_hardware_arch)

struct Library {
#define KESTREL_OSINFO_MEMBER(name) decltype(&::name) name;
    KESTREL_OSINFO_FUNCTIONS(KESTREL_OSINFO_MEMBER)
#undef KESTREL_OSINFO_MEMBER
};

// The opened library, or null when libosinfo is not installed (then no
// medium is recognised). Opened once per process and kept open.
const Library* library();

// Held while any libosinfo object is used.
std::mutex& osinfoLock();

// libosinfo's blocking calls (reading a medium, making a script) run a GLib
// main loop on the calling thread's default context, which is the process's
// global one unless the thread has its own; the window's main thread runs
// that one under Qt, and a worker using it would wait for the main thread.
// While this lives, the calling thread has a context of its own.
class OwnMainContext {
public:
    explicit OwnMainContext(const Library& library) : library_(library), context_(library.g_main_context_new()) {
        library_.g_main_context_push_thread_default(context_);
    }
    ~OwnMainContext() {
        library_.g_main_context_pop_thread_default(context_);
        library_.g_main_context_unref(context_);
    }
    OwnMainContext(const OwnMainContext&) = delete;
    OwnMainContext& operator=(const OwnMainContext&) = delete;

private:
    const Library& library_;
    GMainContext* context_;
};

// The medium as the databases identify it (a new reference, with its
// operating system set), or null when none knows it. Call with osinfoLock
// held.
OsinfoMedia* identifiedMedia(const Library& library, const std::filesystem::path& medium);

}  // namespace kestrel::Osinfo

// A stored preferences document, read as the service reads its
// configuration, and written back and read again; the text rule that a
// document refused whole goes through. What a save would write must read
// back within the limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vek_manager/vek_service_config.h"
#include "vek_manager/vek_prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<vek_prefs_domain> domain;
    if (vek_prefs_domain::from_text(text, &domain) != VEL_ERR_SUCCESS) {
        (void)vek_prefs_text_shows_lock(text);
        return 0;
    }
    vek_options options{};
    vek_manager_platform_init_options_from("/nonexistent", &options, stderr);
    vek_garvel_config* garvel = nullptr;
    if (vek_garvel_config_new(&garvel) != VEL_ERR_SUCCESS) {
        return 0;
    }
    vek_config config{};
    vek_prefs_read_config(nullptr, *domain, &config, &options, garvel);
    vek_prefs_write_config(nullptr, domain.get(), &config, garvel);
    std::string written;
    bool comments_left_out = false;
    if (domain->text_to_write(&written, &comments_left_out) == VEL_ERR_SUCCESS) {
        std::unique_ptr<vek_prefs_domain> again;
        if (written.size() > VEK_PREFS_DOCUMENT_LIMIT ||
            vek_prefs_domain::from_text(written, &again) != VEL_ERR_SUCCESS) {
            std::abort();  // a save would write what the next start refuses
        }
        vek_config copy{};
        vek_prefs_read_config(nullptr, *again, &copy, &options, garvel);
    }
    vek_garvel_config_delete(garvel);
    return 0;
}

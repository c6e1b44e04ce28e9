/*
 * Runs a callable inside one try block and turns two kinds of exception into error codes, logging
 * the text of the caught one before it returns.
 */
#include "vek_manager/assistant/comm/shortage.h"

#include <new>

#include <boost/system/system_error.hpp>

namespace Vek::Assistant {

vel_error_t catchShortage(_vel_log* log, const char* reporter, const std::function<void()>& make) {
    try {
        make();
        return VEL_ERR_SUCCESS;
    } catch (const boost::system::system_error& e) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s\n", reporter, e.what());
        // asio's own errors (its misc and netdb categories) are no errnos.
        const boost::system::error_code& code = e.code();
        const vel_error_t err = code.category() == boost::system::system_category()
                                    ? vel_error_from_system_error(code.value())
                                    : VEL_ERR_SYSTEM;
        // An exception was caught, so success must not come out: a mapping that yields
        // VEL_ERR_SUCCESS is replaced by VEL_ERR_SYSTEM.
        return err != VEL_ERR_SUCCESS ? err : VEL_ERR_SYSTEM;
    } catch (const std::bad_alloc& e) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s\n", reporter, e.what());
        return VEL_ERR_NOMEMORY;
    }
}

}  // namespace Vek::Assistant

// Compiled, not run: each FORMAT_CHECK_CASE but 0 holds one format call whose arguments do not
// fit its format string and must stop the build; case 0 holds fitting calls and must build.

#include "logvane/log_functions.hpp"
#include "platform/format.hpp"

#include <cstdint>
#include <string>
#include <vector>

void formatCheck() {
    std::uint32_t count = 3;
    std::string text = "x";
#if FORMAT_CHECK_CASE == 0
    logvane::log_functions::traceF("Read %d elements from internal buffer.", count);
    logvane::log_functions::warnF("Wrote header %s: %s", text, std::vector<std::string>{text});
    (void)platform::format::format("%s=%d", "key", count);
#elif FORMAT_CHECK_CASE == 1
    logvane::log_functions::traceF("Read %d elements from internal buffer.", text);
#elif FORMAT_CHECK_CASE == 2
    logvane::log_functions::infoF("%s and %s", text);
#elif FORMAT_CHECK_CASE == 3
    logvane::log_functions::infoF("No placeholder.", count);
#elif FORMAT_CHECK_CASE == 4
    logvane::log_functions::infoF("%x", count);
#elif FORMAT_CHECK_CASE == 5
    (void)platform::format::format("%d", 1.5);
#elif FORMAT_CHECK_CASE == 6
    (void)platform::format::format("%d", true);
#endif
}

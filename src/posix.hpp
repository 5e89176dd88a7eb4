// What every unit that makes system calls shares.
#pragma once

#include <cerrno>

namespace papyrodesk {

// Makes a call again when a signal interrupted it. Never for close: on Linux
// the descriptor is gone once close returns, whatever it says.
template <typename Call>
auto restarting(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace papyrodesk

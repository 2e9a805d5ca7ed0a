// The requests a programmer unit receives, as the tests that tell commands apart list them: each
// with its command code and, where it is fixed, its parameter (not the random parameter of a
// setup block, nor the guard value of a guarded command).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace corvex::test {

struct UnitRequest {
    std::uint8_t command = 0;
    std::optional<std::uint16_t> parameter;
};
using UnitRequests = std::vector<UnitRequest>;

// count block requests of a transfer: blocks 0, 4, 8, ... (KB).
inline UnitRequests Blocks(std::uint8_t command, int count) {
    UnitRequests out;
    for (int b = 0; b < count; ++b)
        out.push_back({command, static_cast<std::uint16_t>(4 * b)});
    return out;
}

inline UnitRequests Join(std::initializer_list<UnitRequests> parts) {
    UnitRequests out;
    for (const UnitRequests& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The packets a unit received, listed like `like`: with the parameter where `like` has one at
// the same place.
template <class Packet>
UnitRequests ListedLike(const std::vector<Packet>& received, const UnitRequests& like) {
    UnitRequests out;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const bool fixed = i < like.size() && like[i].parameter.has_value();
        out.push_back({received[i].command,
                       fixed ? std::optional<std::uint16_t>(received[i].parameter) : std::nullopt});
    }
    return out;
}

// "147/5 149/0 ... 138 " for failure messages and comparisons.
inline std::string Show(const UnitRequests& requests) {
    std::string out;
    for (const UnitRequest& r : requests)
        out += std::to_string(r.command) +
               (r.parameter ? "/" + std::to_string(*r.parameter) : std::string()) + " ";
    return out;
}

} // namespace corvex::test

// The texts of the programmers' status codes.
#pragma once

#include <QString>
#include <cstdint>

namespace corvex {

// The status code's text as written on channel n. Unknown codes name their hex value; channel 1
// writes it with one blank before "0x", channels 2 to 4 with two.
QString StatusText(int channel, std::uint8_t status);

// 0 and 6 are the programmers' two success codes.
constexpr bool IsSuccess(std::uint8_t status) {
    return status == 0 || status == 6;
}

} // namespace corvex

// The values that packets carry to the programmers: the fixed chip description of the one
// supported chip type, the operator's settings as captured before every chip command, and the
// image checksums. One record, shared by every channel.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvex {

struct SetupValues {
    // Chip description (fixed for the whole run).
    bool ChipTypeSelected = false;
    std::array<std::uint8_t, 3> ChipCode{};
    std::uint16_t FlashSizeKB = 0;
    std::uint16_t EepSize = 0;
    std::uint16_t GeometryA = 0;
    std::uint16_t GeometryB = 0;
    std::uint32_t ChipStartAddress = 0;
    std::uint32_t ChipEndAddress = 0;
    std::uint32_t MainDataBaseAddress = 0;
    std::uint32_t EepStartAddress = 0;

    // Captured from the chip, signal, protection and password controls.
    std::uint8_t AutoDetect = 0;
    std::uint8_t OptionFlags = 0;
    std::uint8_t SignalFlags = 0;
    std::uint8_t EepMode = 0;
    std::uint8_t ProtectionMode = 0;
    std::uint8_t ProtectFlags = 0;
    std::uint8_t InTime = 0;
    std::uint8_t OffTime = 0;
    std::uint8_t PowerOnTime = 0;
    std::uint8_t ConstByte52 = 0;
    std::array<std::uint8_t, 16> Password{};
    bool EepEnabled = false;
    bool ProtectAfterVerify = false;

    // Captured from the serial-number and count controls.
    std::uint8_t SnEnable = 0;
    std::uint8_t SnLength = 0;
    std::uint16_t SnGain = 0;
    std::uint16_t SnStep = 0;
    std::uint32_t SnAddress = 0;
    std::uint32_t SerialNumber = 0;
    std::uint32_t SnHigh = 0;
    std::uint8_t CountEnable = 0;
    std::uint32_t CountLimit = 0;

    // The two texts of the setup block (at most 16 and 48 bytes). No setting gives them a
    // value, so they go out empty, which the block writes as "?".
    std::string SetupTextA;
    std::string SetupTextB;

    // Image checksums, kept by the hex views.
    std::uint16_t MainCrc = 0;
    std::uint16_t MainSum = 0;
    std::uint16_t EepCrc = 0;
    std::uint16_t EepAcc = 0;

    // The values set when the main window is first shown: the SQ7617 and every option off.
    static SetupValues StartValues();
};

} // namespace corvex

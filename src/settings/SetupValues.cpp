/*
 * Builds the starting record by laying the chip description and a few setup defaults over the
 * zeroed members.
 */
#include "SetupValues.h"

namespace corvex {

SetupValues SetupValues::StartValues() {
    SetupValues v;
    v.ChipTypeSelected = true;
    v.ChipCode = {0x45, 0x00, 0x00};
    v.FlashSizeKB = 64;
    v.EepSize = 8192;
    v.GeometryA = 1024;
    v.GeometryB = 64;
    v.ChipStartAddress = 0;
    // The end address is inclusive and needs FlashSizeKB set first: 0 + 64 * 1024 - 1 = 0xFFFF.
    v.ChipEndAddress = v.ChipStartAddress + v.FlashSizeKB * 1024u - 1;
    v.MainDataBaseAddress = v.ChipStartAddress;
    v.EepStartAddress = 0;
    v.PowerOnTime = 5;
    v.ConstByte52 = 10;
    v.SnLength = 4;
    return v;
}

} // namespace corvex

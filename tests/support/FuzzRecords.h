// The input of the fuzz targets that feed a channel's receive path: after the target's own start
// bytes, records of a two-byte head and a chunk of ((head0 & 0x3F) << 8 | head1) + 1 bytes (a
// short last record takes what is left). The head's top two bits are the target's to use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace corvex::test {

// Calls onHead(head0) before each record's chunk, then onChunk with a copy of exactly the chunk,
// so that reading past it is caught.
template <class OnHead, class OnChunk>
void ForEachRecord(const std::uint8_t* data, std::size_t size, std::size_t at, OnHead onHead,
                   OnChunk onChunk) {
    while (at < size) {
        std::size_t length = size - at;
        if (size - at >= 2) {
            const std::uint8_t head = data[at];
            onHead(head);
            length = ((static_cast<std::size_t>(head & 0x3F) << 8) | data[at + 1]) + 1;
            at += 2;
            length = std::min(length, size - at);
        }
        if (length == 0)
            return;
        const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[length]);
        std::memcpy(chunk.get(), data + at, length);
        onChunk(std::span<const std::uint8_t>(chunk.get(), length));
        at += length;
    }
}

} // namespace corvex::test

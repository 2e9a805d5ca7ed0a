// The pseudo-random generator of the protocol's filler bytes and parameters, shared by all
// channels. The programmers never rely on these values; tests seed it to get repeatable packets.
#pragma once

#include <cstdint>
#include <random>

namespace corvex {

class Random {
public:
    Random() : m_engine(std::random_device{}()) {}
    explicit Random(std::uint32_t seed) : m_engine(seed) {}

    void Seed(std::uint32_t seed) { m_engine.seed(seed); }
    // 0 to 254.
    std::uint8_t Byte() { return static_cast<std::uint8_t>(m_engine() % 255u); }
    // 0 to 65,534.
    std::uint16_t Word() { return static_cast<std::uint16_t>(m_engine() % 65535u); }

private:
    std::mt19937 m_engine;
};

} // namespace corvex

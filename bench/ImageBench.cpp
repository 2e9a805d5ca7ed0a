// Object-file loading and the work that follows it: a full 3 MB Intel HEX image and a 64 KB one
// through the reader, and the whole Load of a 64 KB image (scratch image, reader, checksums,
// log lines, both hex views formatted cell by cell as a grid would show them).
#include "ControlValues.h"
#include "Display.h"
#include "ImageController.h"
#include "ImageFile.h"
#include "Images.h"
#include "MessageLog.h"
#include "Prompt.h"
#include "SetupValues.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <random>

using namespace corvex;

namespace {

// Intel HEX with 16-byte data records and an extended linear address record every 64 KB, the
// way common toolchains write it.
QByteArray IntelHexOf(const std::vector<std::uint8_t>& image) {
    QByteArray text;
    // A full record of 16 data bytes takes 44 characters: colon, 2 for the count, 4 for the
    // offset, 2 for the type, 32 for the data, 2 for the checksum and the newline. Reserving 45
    // per 16 bytes plus 1024 leaves room for the address and end records.
    text.reserve(static_cast<qsizetype>(image.size() * 45 / 16 + 1024));
    auto record = [&text](unsigned type, unsigned offset, const std::uint8_t* data, unsigned n) {
        // The checksum covers count, both offset bytes, type and data, so the sum starts from the
        // header. The offset must fit in 16 bits.
        unsigned sum = n + (offset >> 8) + (offset & 0xFF) + type;
        char line[8 + 2 * 255 + 8];
        int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", n, offset, type);
        for (unsigned i = 0; i < n; ++i) {
            at += std::snprintf(line + at, sizeof line - at, "%02X", data[i]);
            sum += data[i];
        }
        // The checksum makes all bytes of a record sum to 0 modulo 256. The address record for
        // 0x10000 has 02 + 00 + 00 + 04 + 00 + 01 = 07, so it ends in F9. The outer mask turns
        // 0x100 into 00 when the sum is already a multiple of 256.
        std::snprintf(line + at, sizeof line - at, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    };
    for (std::size_t a = 0; a < image.size(); a += 16) {
        // A data record holds only the low 16 address bits, so the upper half must be sent before
        // the first record of each 64 KB; at 0x20000 it is 00 02.
        if (a % 0x10000 == 0) {
            const std::uint8_t upper[2] = {std::uint8_t(a >> 24), std::uint8_t(a >> 16)};
            record(0x04, 0, upper, 2);
        }
        record(0x00, a & 0xFFFF, image.data() + a,
               static_cast<unsigned>(std::min<std::size_t>(16, image.size() - a)));
    }
    record(0x01, 0, nullptr, 0);
    return text;
}

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    // The fixed seed gives the same bytes, and so the same file text, on every run.
    std::mt19937 random(1);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The benchmark files, written once into a temporary folder.
struct Files {
    QTemporaryDir dir;
    // The paths are built from dir, so dir must stay declared before them.
    QString hex3M = dir.filePath("full.hex");
    QString hex64K = dir.filePath("chip.hex");

    Files() {
        for (const auto& [path, size] : {std::pair{hex3M, MainImageSize}, {hex64K, 0x10000}}) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(IntelHexOf(RandomBytes(size)));
        }
    }
};

Files& BenchFiles() {
    // Built on the first call and shared by later ones; the folder is removed when the program
    // exits.
    static Files files;
    return files;
}

void LoadHexFile(benchmark::State& state, const QString& path) {
    std::vector<std::uint8_t> image(MainImageSize);
    const auto fileSize = QFile(path).size();
    for (auto _ : state) {
        // The refill is timed as part of a load, and it clears what the previous pass left in the
        // image.
        InitialDataBuffer16M(image, ImageController::LoadFillExtent, Unprogrammed);
        const ImageFileResult result = ExeOpenFile_HEX_RoutAndRT(path, image);
        if (!result.ok())
            state.SkipWithError(result.message().toStdString().c_str());
        benchmark::DoNotOptimize(image.data());
    }
    // The rate counts characters of hex text, about 2.75 for each image byte.
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_LoadIntelHex3MB(benchmark::State& state) {
    LoadHexFile(state, BenchFiles().hex3M);
}
BENCHMARK(BM_LoadIntelHex3MB)->Unit(benchmark::kMillisecond);

// The buffer and fill extent are the same as for the 3 MB file, so the fill weighs more in this
// time.
void BM_LoadIntelHex64KB(benchmark::State& state) {
    LoadHexFile(state, BenchFiles().hex64K);
}
BENCHMARK(BM_LoadIntelHex64KB)->Unit(benchmark::kMicrosecond);

// Answers every file or offset question with no value and drops messages, so no dialog can hold up
// a timed load.
class SilentPrompt : public Prompt {
public:
    void Information(const QString&) override {}
    void Error(const QString&) override {}
    std::optional<QString> OpenFile(const QList<FileFilter>&, int, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> SaveFile(const QList<FileFilter>&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> OffsetText(const QString&) override { return std::nullopt; }
};

// Asks a model for every cell, as a grid showing all rows would.
std::size_t FormatEveryCell(const HexTableModel& model) {
    std::size_t characters = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < model.columnCount(); ++column)
            characters +=
                static_cast<std::size_t>(model.data(model.index(row, column)).toString().size());
    }
    return characters;
}

void BM_Load64KBWithChecksumsAndViews(benchmark::State& state) {
    Images images;
    SetupValues setup = SetupValues::StartValues();
    MessageLog log;
    SilentPrompt prompt;
    Display display;
    PlainSettingsPanel settings;
    ImageController controller(images, setup, log, prompt, display, settings);
    controller.InitialiseImages();
    for (auto _ : state) {
        if (!controller.LoadFile(BenchFiles().hex64K, ImageController::LoadMode::Load))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(FormatEveryCell(*controller.mainViewModel()));
        benchmark::DoNotOptimize(FormatEveryCell(*controller.eepViewModel()));
        // Keeps the log from growing from pass to pass, so each load starts with an empty one.
        log.Clear();
    }
}
BENCHMARK(BM_Load64KBWithChecksumsAndViews)->Unit(benchmark::kMillisecond);

} // namespace

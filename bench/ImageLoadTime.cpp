// image_load_time <object file> [<binary out>]: loads an Intel HEX (.hex) or S-record (any
// other name) file with our reader into a 3 MB image, the way srec_cat converts one, and writes
// the image as a binary file when asked. Prints the in-process load time; used by
// bench/compare_srec.sh to compare whole runs against srec_cat.
#include "ImageController.h"
#include "ImageFile.h"
#include "Images.h"

#include <QElapsedTimer>
#include <cstdio>
#include <vector>

using namespace corvex;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <object file> [<binary out>]\n", argv[0]);
        return 2;
    }
    const QString in = QString::fromLocal8Bit(argv[1]);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::uint8_t> image(MainImageSize);
    InitialDataBuffer16M(image, ImageController::LoadFillExtent, Unprogrammed);
    const ImageFileResult result = in.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive)
                                       ? ExeOpenFile_HEX_RoutAndRT(in, image)
                                       : ExeOpenFile_S19_RoutAndRT(in, image);
    const qint64 loadNs = timer.nsecsElapsed();
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(result.message()));
        return 1;
    }
    if (argc > 2) {
        const ImageFileResult saved =
            DoSaveToBinaryFile(QString::fromLocal8Bit(argv[2]), image, 0,
                               static_cast<std::uint32_t>(image.size() - 1));
        if (!saved.ok()) {
            std::fprintf(stderr, "%s\n", qPrintable(saved.message()));
            return 1;
        }
    }
    std::printf("load_ms=%.3f\n", static_cast<double>(loadNs) / 1e6);
    return 0;
}

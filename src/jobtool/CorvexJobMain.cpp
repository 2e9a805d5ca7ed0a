// corvex-job: keygen, sign, verify and show for job files (JobTool.h).
#include "JobTool.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvex-job"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVEX_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    return corvex::jobtool::Run(QCoreApplication::arguments().mid(1), out, err);
}

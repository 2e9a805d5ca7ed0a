// Widgets need an application object before the first test builds a window.
#include "TestEnvironment.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Corvex718KLT Programmer Wizard"));
    ::testing::InitGoogleTest(&argc, argv);
    return corvex::test::RunAllTests();
}

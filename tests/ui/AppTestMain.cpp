// Widgets need an application object before the first test builds a window.
#include "AppIdentity.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    corvex::SetApplicationIdentity();
    ::testing::InitGoogleTest(&argc, argv);
    return corvex::test::RunAllTests();
}

// main() of the test programs that need no application object of their own: GoogleTest's, except
// that a run with skipped tests exits so that CTest shows them as skipped.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return corvex::test::RunAllTests();
}

/*
 * Writes both kinds of batch message to standard error, passing the text through "%s" so percent
 * signs in it print literally.
 */
#include "Relays.h"

#include <cstdio>

namespace corvex {

void BatchPrompt::Information(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

void BatchPrompt::Error(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace corvex

// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv -: the commands of standard input, in one process and one binding.
#include <cstdlib>
#include <string_view>

#include "Commands.h"
#include "Print.h"

namespace kiv {

int runBatch(FILE* input, Session& session) {
    int status = kExitOk;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (!session.stopRequest().raised() && (length = getline(&line, &capacity, input)) >= 0) {
        std::vector<std::string> words =
            splitBatchLine(std::string_view(line, static_cast<size_t>(length)));
        if (words.empty()) continue;
        ParsedCommand parsed = parseCommand(words, Source::BatchLine);
        status = parsed.command ? runCommand(*parsed.command, session) : reportUsage(parsed.error);
    }
    free(line);
    return status;
}

}  // namespace kiv

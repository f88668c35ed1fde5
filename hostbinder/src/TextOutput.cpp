#include <binder/TextOutput.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <atomic>
#include <mutex>

namespace android {

TextOutput::TextOutput() = default;
TextOutput::~TextOutput() = default;

TextOutput& operator<<(TextOutput& to, const char* str) {
    to.print(str, strlen(str));
    return to;
}

TextOutput& operator<<(TextOutput& to, char c) {
    to.print(&c, 1);
    return to;
}

TextOutput& operator<<(TextOutput& to, int32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, uint32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%u", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, const String8& val) {
    to.print(val.string(), val.size());
    return to;
}

TextOutput& operator<<(TextOutput& to, const String16& val) { return to << String8(val); }

namespace {

// Standard output, or the sink a test installed. One lock keeps every print
// whole, whichever thread makes it.
class StandardOutput : public TextOutput {
public:
    status_t print(const char* txt, size_t len) override {
        std::lock_guard<std::mutex> lock(mLock);
        if (TextOutput* sink = mSink.load(std::memory_order_acquire)) {
            return sink->print(txt, len);
        }
        while (len > 0) {
            ssize_t n = write(STDOUT_FILENO, txt, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            txt += n;
            len -= static_cast<size_t>(n);
        }
        return NO_ERROR;
    }

    void moveIndent(int) override {}

    void setSink(TextOutput* sink) {
        std::lock_guard<std::mutex> lock(mLock);
        mSink.store(sink, std::memory_order_release);
    }

private:
    std::mutex mLock;
    std::atomic<TextOutput*> mSink{nullptr};
};

StandardOutput& standardOutput() {
    // Never destroyed: threads may still print while the process exits.
    static StandardOutput* out = new StandardOutput;
    return *out;
}

}  // namespace

TextOutput& aout = standardOutput();

void setAoutSinkForHost(TextOutput* sink) { standardOutput().setSink(sink); }

}  // namespace android

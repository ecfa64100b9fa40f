#include "logvane/writer.hpp"

#include <utility>

namespace logvane::writer {

namespace {

// An entry of unusual length is not kept: the thread would hold its memory for good.
constexpr std::size_t LARGEST_KEPT_CAPACITY = 64 * 1024;

struct SpareText {
    std::string text;
    ~SpareText();
};

// Trivially destructible, so still readable once the thread's spare text is destroyed (a log
// call from another thread-local object's destructor).
thread_local bool spareTextGone = false;
thread_local SpareText spareText;

SpareText::~SpareText() {
    spareTextGone = true;
}

} // namespace

std::string takeTextBuffer() {
    if (spareTextGone) {
        return {};
    }
    std::string text = std::move(spareText.text);
    text.clear();
    return text;
}

void recycleTextBuffer(std::string&& text) {
    if (spareTextGone || text.capacity() > LARGEST_KEPT_CAPACITY ||
        text.capacity() <= spareText.text.capacity()) {
        return;
    }
    spareText.text = std::move(text);
}

} // namespace logvane::writer

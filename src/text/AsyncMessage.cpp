// The asynchronous message hand-off.
#include "text/AsyncMessage.h"

#include <atomic>

namespace kx {

namespace {

// An atomic pointer, so a handler installed on one thread is seen by posts from any other; it
// starts null, so messages drop.
std::atomic<AsyncMessageHandler> asyncHandler{nullptr};

} // namespace

void SetAsyncMessageHandler(AsyncMessageHandler handler) {
    asyncHandler.store(handler, std::memory_order_release);
}

void PostAsyncMessage(QObject* owner, const std::string& text) {
    // The handler is loaded once, so a concurrent change cannot swap it between the test and the
    // call.
    if (AsyncMessageHandler handler = asyncHandler.load(std::memory_order_acquire))
        handler(owner, text);
}

} // namespace kx

// The user PIN question. Until the PIN prompt dialog exists, asking is the same
// as the user cancelling: nothing is shown and the caller stops its write. The
// dialog replaces the body of PromptVerifyUserPin; the test hook stays.
#include "pages/PinPrompt.h"

#include <mutex>
#include <utility>

namespace kx {

namespace {

std::mutex g_hookMutex;
std::function<bool(TK_HANDLE)> g_testAnswer;

} // namespace

bool PromptVerifyUserPin(TK_HANDLE device, uint32_t wrongPinTextId, uint32_t wrongPinKey,
                         QWidget* owner) {
    std::function<bool(TK_HANDLE)> answer;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        answer = g_testAnswer;
    }
    if (answer)
        return answer(device);
    (void)wrongPinTextId;
    (void)wrongPinKey;
    (void)owner;
    return false;
}

void SetPinPromptAnswerForTests(std::function<bool(TK_HANDLE)> answer) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_testAnswer = std::move(answer);
}

} // namespace kx

// A process that ends the way the host does after a session: threads that used OpenSSL (as
// GStreamer's DTLS streaming threads do) sit idle in a pool, and a few of them are ending just
// as main() returns. Exits 0 unless that ending crashes it.
#include "Platform/Crypto/Crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int IdleThreads = 300;  // each one's OpenSSL state is freed by the exit cleanup, if any
constexpr int EndingThreads = 16; // each ends a little later than the one before

std::atomic<int> ready{0};
std::atomic<bool> ending{false};

void useOpenSsl()
{
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes); // this thread's random generator and its exit hook
    ERR_clear_error();               // and its error queue
    ready.fetch_add(1);
}

} // namespace

int main()
{
    platform::crypto::keepStateUntilExit();
    for (int i = 0; i < IdleThreads; ++i) {
        std::thread([] {
            useOpenSsl();
            while (true)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
    }
    for (int i = 0; i < EndingThreads; ++i) {
        std::thread([i] {
            useOpenSsl();
            while (!ending.load())
                std::this_thread::yield();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * i);
            while (std::chrono::steady_clock::now() < until) {
            }
        }).detach();
    }
    while (ready.load() < IdleThreads + EndingThreads)
        std::this_thread::yield();
    ending.store(true);
    return 0;
}

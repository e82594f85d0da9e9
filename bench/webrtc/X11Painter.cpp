#include "X11Painter.h"

#include "ScreenPainter.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::uint32_t wallClockMs()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() & 0xffffffff);
}

} // namespace

int runX11Painter(int width, int height, int fps, int scrollRows)
{
    // Ends with the benchmark, whatever way it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "x11 painter: no X server\n");
        return 1;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        std::fprintf(stderr, "x11 painter: no shared memory\n");
        return 1;
    }
    auto *memory = static_cast<std::uint8_t *>(shmat(id, nullptr, 0));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_generic_error_t *error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0));
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::fprintf(stderr, "x11 painter: the server did not attach the segment\n");
        return 1;
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);

    ScreenPainter painter(width, height, scrollRows);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    long long painted = 0;
    long long missed = 0;
    std::int64_t reportDue = 0;
    for (std::int64_t index = 0;; ++index) {
        painter.paintInto(index, reinterpret_cast<std::uint32_t *>(memory), width);
        // The stamp goes on last, just before the frame goes to the server: glass-to-glass starts here.
        painter.paintStamp(wallClockMs(), reinterpret_cast<std::uint32_t *>(memory), width);
        xcb_shm_put_image(c, screen->root, gc, std::uint16_t(width), std::uint16_t(height), 0, 0,
                          std::uint16_t(width), std::uint16_t(height), 0, 0, screen->root_depth,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
        // A round trip: the server has drawn the frame before the segment is written again.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) {
            return 1;
        }
        // Due times on the start's grid; a late frame skips the slots it missed.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto toNs = [](const timespec &t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
        std::int64_t next = toNs(due) + interval.count();
        if (next < toNs(now)) {
            const std::int64_t skipped = (toNs(now) - next) / interval.count() + 1;
            next += skipped * interval.count();
            missed += skipped;
        }
        ++painted;
        // The counts so far, once a second, for the benchmark to tell the painter's own misses
        // from frames lost after it.
        if (toNs(now) >= reportDue) {
            std::printf("painted %lld missed %lld\n", painted, missed);
            std::fflush(stdout);
            reportDue = toNs(now) + 1'000'000'000;
        }
        due.tv_sec = next / 1'000'000'000;
        due.tv_nsec = next % 1'000'000'000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
}

// Screenshot buffers go back to the system once a capture is done, whichever thread
// ran it: nothing of a 1920x1080 frame stays behind in the heap's per-thread arenas.
#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture_desktop_frame.hpp"
#include "support/temp_dir.hpp"

namespace qm::capture {
namespace {

namespace fs = std::filesystem;

// One desktop-sized screen showing desktop-like content.
class DesktopSource final : public ScreenSource {
public:
    explicit DesktopSource(const RgbaFrame& frame) : frame_(frame) {}
    Result<std::vector<Screen>> list_screens() override {
        return std::vector<Screen>{Screen{"desktop", 0, 0, frame_.width, frame_.height}};
    }
    Result<RawCapture> capture(const Screen&) override { return RawCapture{frame_.width, frame_.height, frame_.pixels}; }

private:
    const RgbaFrame& frame_;
};

// Bytes the heap holds from the system in all its arenas, mappings of large blocks aside.
size_t heap_bytes() { return mallinfo2().arena; }

TEST(CaptureMemory, FrameBuffersLeaveNoTraceInTheHeapOfAnyThread) {
    const RgbaFrame screen = testing::desktop_like_frame(1920, 1080);
    qm::testing::TempDir folder;
    auto capture_once = [&](int n) {
        DesktopSource source(screen);
        CaptureEnv env{&source, [&] { return std::optional<fs::path>(folder.path()); },
                       [n] { return "t" + std::to_string(n); }};
        auto shot = capture_screen(env);
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_FALSE(shot->base64.empty());
    };
    // The first capture also sets up what later ones reuse.
    capture_once(0);
    const size_t before = heap_bytes();

    // Captures at the same time on threads of their own, as a pool runs them: each
    // thread allocates from an arena of its own.
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 1; i <= kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            capture_once(i);
        });
    }
    for (auto& t : threads) t.join();

    const double grown_mb = (static_cast<double>(heap_bytes()) - static_cast<double>(before)) / (1024.0 * 1024.0);
    // One 1920x1080 frame alone is 7.9 MB.
    EXPECT_LT(grown_mb, 8.0) << "the heap kept " << grown_mb << " MB after " << kThreads << " captures";
}

}  // namespace
}  // namespace qm::capture

#include "capture/capture.hpp"

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/file_modes.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace qm::capture {

namespace fs = std::filesystem;

std::optional<fs::path> user_desktop_folder() {
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    if (!dir || !*dir) return std::nullopt;
    return fs::path(dir);
}

bool write_private_file(const fs::path& path, std::span<const uint8_t> bytes) {
    // O_NOFOLLOW: a link planted at the name must not redirect the user's screen
    // into another file; O_NONBLOCK: a FIFO there must not hang the capture.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // An earlier file at the name keeps its old mode through O_TRUNC.
    if (ok) ok = restrict_to_owner(fd);
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

namespace {

// A screenshot's buffers (the captured frame, the fitted one, the PNG, its Base64)
// are megabytes that live for one cycle. glibc raises its mmap threshold to the
// largest block freed so far, after which such blocks come from the capturing
// thread's own arena and stay there, one frame's worth per thread, for the life of
// the process. With a fixed threshold they get mappings of their own, handed back
// to the system when freed.
void return_large_buffers_when_freed() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes); });
}

// The folder for the screenshots, created owner-only when missing (its parents as
// usual); an existing one loses its group and other bits.
fs::path screenshot_folder(const std::optional<fs::path>& desktop) {
    fs::path folder = desktop.value_or(fs::path(".")) / kScreenshotFolder;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
        // A failure is ignored: the write that follows fails in turn.
        ::mkdir(folder.c_str(), 0700);
    } else {
        restrict_to_owner(folder);
    }
    return folder;
}

}  // namespace

Result<Screenshot> capture_screen(const CaptureEnv& env) {
    return_large_buffers_when_freed();
    std::unique_ptr<ScreenSource> owned;
    ScreenSource* source = env.source;
    if (!source) {
        owned = make_platform_screen_source();
        source = owned.get();
    }

    auto screens = source->list_screens();
    if (!screens) return fail(screens.error());
    if (screens->empty()) return fail("No screen");
    auto raw = source->capture(screens->front());
    if (!raw) return fail(raw.error());

    auto frame = make_frame(raw->width, raw->height, std::move(raw->rgba));
    if (!frame) return fail(frame.error());
    const Size size = fit_size(frame->width, frame->height);
    if (size.width != frame->width || size.height != frame->height)
        *frame = resize_lanczos3(*frame, size.width, size.height);

    auto png = encode_png(*frame);
    if (!png) return fail(png.error());

    const fs::path folder =
        screenshot_folder(env.desktop_folder ? env.desktop_folder() : user_desktop_folder());
    const std::string time = env.time_of_day ? env.time_of_day() : local_time_now("%H%M%S");
    fs::path path = folder / ("capture_" + time + ".png");
    // A failed write is not an error: the image still goes to the model.
    write_private_file(path, *png);

    return Screenshot{base64_encode(*png), std::move(path)};
}

Result<Screenshot> capture_screen() { return capture_screen(CaptureEnv{}); }

ojson to_json(const CaptureResult& result) {
    ojson out = ojson::object();
    out["path"] = result.path;
    out["base64"] = result.base64;
    return out;
}

Result<CaptureResult> capture_screen_command(const CaptureEnv& env) {
    auto shot = capture_screen(env);
    if (!shot) return fail(shot.error());
    return CaptureResult{unicode::utf8_lossy(shot->path.native()), std::move(shot->base64)};
}

Result<CaptureResult> capture_screen_command() { return capture_screen_command(CaptureEnv{}); }

}  // namespace qm::capture

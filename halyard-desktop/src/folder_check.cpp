#include "desktop/folder_check.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/detail/disk_call_hook.hpp"

namespace halyard::desktop {

namespace fs = std::filesystem;

struct FolderCheck::Places {
    explicit Places(std::size_t n) : max_out(n == 0 ? 1 : n) {}
    const std::size_t max_out;
    std::atomic<std::size_t> out{0};

    bool take() {
        std::size_t now = out.load();
        do {
            if (now >= max_out) return false;
        } while (!out.compare_exchange_weak(now, now + 1));
        return true;
    }
    void give_back() { out.fetch_sub(1); }
};

namespace {

struct LookUp {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace

FolderCheck::FolderCheck(std::size_t max_out) : places_(std::make_shared<Places>(max_out)) {}

FolderAnswer FolderCheck::check(const fs::path& folder, std::chrono::milliseconds bound) const {
    if (!places_->take()) return FolderAnswer::not_checked;
    auto look_up = std::make_shared<LookUp>();
    try {
        // Owns what it uses: it may end long after the caller has stopped waiting.
        std::thread([places = places_, look_up, folder] {
            detail::before_disk_call(detail::DiskCall::check_dialog_folder, folder);
            std::error_code ec;
            // Follows links, as the dialog does. What it finds is of no matter, only that
            // the disk answers; the dialog's own look-ups of the path then find it cached.
            (void)fs::status(folder, ec);
            {
                std::lock_guard lock(look_up->mutex);
                look_up->done = true;
            }
            look_up->ended.notify_all();
            places->give_back();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to look with: the folder is not looked at.
        places_->give_back();
        return FolderAnswer::not_checked;
    }
    std::unique_lock lock(look_up->mutex);
    return look_up->ended.wait_for(lock, bound, [&] { return look_up->done; }) ? FolderAnswer::answered
                                                                                : FolderAnswer::no_answer;
}

}  // namespace halyard::desktop

#pragma once
// Whether the disk that holds a folder answers, learnt without waiting on it for longer
// than a bound: the folder is looked up on a thread of its own, and a look-up that has not
// answered in time is left to end there by itself. Only so many look-ups may be out at
// once; beyond them a folder is not looked at, so a disk that has stopped answering holds
// a bounded number of threads.
//
// Threading: `check` may be called from any thread, by several at once, and waits at most
// its bound; look-ups left behind outlive the object.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace halyard::desktop {

enum class FolderAnswer {
    answered,     // looked up in time, whatever it turned out to be (a folder, a file, missing)
    no_answer,    // not within the bound
    not_checked,  // not looked at: earlier look-ups still wait for their disks
};

class FolderCheck {
public:
    static constexpr std::size_t default_max_out = 4;

    explicit FolderCheck(std::size_t max_out = default_max_out);

    FolderAnswer check(const std::filesystem::path& folder, std::chrono::milliseconds bound) const;

private:
    struct Places;
    std::shared_ptr<Places> places_;
};

}  // namespace halyard::desktop

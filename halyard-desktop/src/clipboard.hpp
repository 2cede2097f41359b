#pragma once
// Putting a text on the clipboard. The desktop host uses the window system's clipboard;
// `ClipboardTool` is the form that pipes the text into a clipboard program (such as
// "cmd /C clip") and reports the program's failure in the same words.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halyard::desktop {

class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    virtual Status copy_text(const std::string& text) = 0;
};

// "exit code: {}" in decimal; a code with bit 31 set in lower-case hex with "0x".
std::string exit_status_text(std::uint32_t exit_code);
// "{program} exited with {status}{detail}", detail ": {error output}" when the trimmed
// error output is not empty.
std::string clipboard_failure_message(std::string_view program, std::string_view status_text,
                                      std::string_view error_output);

class ClipboardTool : public ClipboardWriter {
public:
    ClipboardTool(std::string program, std::vector<std::string> args)
        : program_(std::move(program)), args_(std::move(args)) {}
    // Starts the program (looked up on PATH) with stdin and stderr piped and stdout
    // discarded, writes the text, closes stdin and waits for the program.
    Status copy_text(const std::string& text) override;

private:
    std::string program_;
    std::vector<std::string> args_;
};

}  // namespace halyard::desktop

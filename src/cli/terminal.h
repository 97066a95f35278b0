#pragma once
// Questions at the terminal: answers read a byte at a time, so nothing after an answer is taken
// from standard input (the hidden key line that follows a choice stays for its own read), and a
// secret line read with echo off, the terminal's settings given back however the read ends.

#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/secret_bytes.h"

namespace tarvinex::cli {

// The longest secret a hidden read keeps; a longer line is refused whole.
inline constexpr size_t kMaxSecretBytes = 4096;
// The code of the error a hidden read gives for a line longer than kMaxSecretBytes.
inline constexpr std::string_view kSecretTooLongCode = "secret_too_long";

// True only when `in` is the program's own standard input and that is a terminal.
bool IsTerminalReader(std::istream& in);

// One byte of `in` into *out without reading ahead: what its buffer already holds, else one
// read(2) of the descriptor under it (waiting beside ctx), else the injected stream's next byte.
// True with a byte, false at the end of input; the read error, or ctx's when it ended first.
base::Expected<bool> ReadInputByte(const base::Context& ctx, std::istream& in, char* out);

// One line from the terminal at `in` with echo off, up to a newline (not kept), carriage returns
// dropped, into one fixed buffer of kMaxSecretBytes that is wiped afterwards; the end of input
// after some bytes ends the line too. A longer line is read to its end, dropped, and refused with
// kSecretTooLongCode, and so is a line as long as the terminal's own line limit (4095 bytes),
// beyond which the terminal drops what is typed without a word. The terminal's settings come back on every way out, and when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT arrives meanwhile the settings come back before the program ends by
// that signal (a signal the program takes on its stop thread instead ends the read through ctx).
base::Expected<provider::SecretBytes> ReadHiddenLine(const base::Context& ctx, std::istream& in);

}  // namespace tarvinex::cli

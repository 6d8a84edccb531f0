// The wire format on which the reading child hands an image (or why it could not read
// one) back to the tool.
//
// The shape, the texts and an error cross the pipe. The pixels stay where the child
// read them: the tool copies them out of the child's memory itself (process_vm_readv),
// which costs one copy instead of the pipe's two and its wake-ups, and checks every
// byte's address in the kernel, so that a child that lies or dies makes the copy fail
// rather than the tool. Where the system does not let the tool read the child's memory,
// the pixels follow on the pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/job/failure.h"
#include "tool/job/image.h"

namespace cli {

// The child's side, before it reads: from now on announcePixels (image.h) sends the
// count it is given on toParent, once, ahead of everything sendImage writes.
void announcePixelsOn(int toParent);
// The child's side: writes the outcome of a read (ok, the error text and the image's
// shape and texts) on toParent, then waits on fromParent until the tool has taken the
// pixels, and sends them on toParent when it asks for that.
void sendImage(int toParent, int fromParent, bool ok, const Image& image, const Failure& error);
// The tool's side, for the child `pid`. False when the stream ends early or does not
// hold what its own shape says, or the child's memory does not hold the pixels it
// announced (a child that died half-way).
bool receiveImage(int fromChild, int toChild, pid_t pid, bool& ok, Image& image, Failure& error);

// Sends every image's pixels on the pipe, as where the child's memory cannot be read:
// the plain path, which the tests hold the copy against.
bool& pixelsThroughPipe();

enum class Pulled { Done, NotAllowed, Failed };
// Copies `count` floats at `address` in process `pid` into `into`, split over
// largeBufferThreads() threads. NotAllowed when the system refuses to read another
// process's memory at all; Failed when that memory does not hold them (the process has
// ended, or the range is not all mapped).
Pulled pullFloats(pid_t pid, std::uint64_t address, float* into, std::size_t count);

}  // namespace cli

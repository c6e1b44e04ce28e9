// The pipe through which the service reads a DirectLog child's standard
// output and error on its event loop. The supervision makes one per start
// of such a child: it spawns the child with getPipeWriteMap() as the plan,
// then hands the read end to the runtime (addPipetoRuntime), which also
// closes the service's copy of the write end, so that the child and its
// descendants are the pipe's only writers. Every read (at most 4096 bytes,
// not split at line ends) goes to the output callback.
//
// When every writer has gone (the child has ended) the read end is
// unregistered and closed at once: a descriptor at end of file is always
// readable and would otherwise keep the loop spinning until the child is
// stopped. cleanup() passes on what the pipe holds at that moment (not what
// a writer that goes on adds meanwhile), unregisters and closes; it is safe
// after that and twice. A handler is not reused after cleanup().
//
// Ownership: the handler owns both ends of its pipe and a forwarding
// listener, which the runtime holds weakly; destroying the handler cleans
// up.
//
// Threads: everything, including the callback, on the runtime's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "talvern/management/process_executor.h"

namespace Talvern::Management {

class PipeHandler {
  public:
    using Callback = std::function<void(const std::string& piece)>;
    static constexpr size_t kReadSize = 4096;

    explicit PipeHandler(Pelix::Runtime& runtime);
    ~PipeHandler();
    PipeHandler(const PipeHandler&) = delete;
    PipeHandler& operator=(const PipeHandler&) = delete;

    void setEventHandlerCallbackFn(Callback fn);
    // {-2, write end, write end}; empty when the pipe could not be made.
    std::shared_ptr<ChildInfoMap> getPipeWriteMap() const;
    // After the spawn: registers the read end, closes the write end.
    void addPipetoRuntime();
    void cleanup();

    bool isValid() const;
    // True while the read end is registered with the runtime.
    bool isRegistered() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management

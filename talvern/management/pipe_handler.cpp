#include "talvern/management/pipe_handler.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "platform/vel_log.h"

namespace Talvern::Management {

class PipeHandler::Impl : public Pelix::ForwardedListener<Pelix::SocketEvent> {
  public:
    explicit Impl(Pelix::Runtime& runtime) : runtime_(runtime) {}

    ~Impl() {
        handler_->setForwardedListener(nullptr);
        cleanup();
        closeFd(writeFd_);
    }

    void open(const std::shared_ptr<Impl>& self) {
        handler_->setForwardedListener(
            std::shared_ptr<Pelix::ForwardedListener<Pelix::SocketEvent>>(self, self.get()));
        int fds[2] = {-1, -1};
        // Close on exec: another child spawned meanwhile must not inherit
        // the write end and keep the pipe open after this child has gone.
        valid_ = ::pipe2(fds, O_CLOEXEC) == 0;
        if (valid_) {
            readFd_ = fds[0];
            writeFd_ = fds[1];
            const int flags = ::fcntl(readFd_, F_GETFL);
            valid_ = flags >= 0 && ::fcntl(readFd_, F_SETFL, flags | O_NONBLOCK) == 0;
        }
        if (!valid_) {
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "Unable to open pipe for PdStout in non-blocking read mode.\n");
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "Unable to create pipes for stout/err redirection from child procs.\n");
            closeFd(readFd_);
            closeFd(writeFd_);
        }
    }

    void setCallback(Callback fn) { callback_ = std::move(fn); }

    std::shared_ptr<ChildInfoMap> writeMap() const {
        if (!valid_ || writeFd_ < 0) {
            return nullptr;
        }
        auto map = std::make_shared<ChildInfoMap>();
        map->stdinFd = VEL_OSX_CHILD_FD_CLOSE;
        map->stdoutFd = writeFd_;
        map->stderrFd = writeFd_;
        return map;
    }

    void addToRuntime() {
        if (!valid_) {
            return;
        }
        // Should the registration fail, the output waits in the pipe until
        // cleanup drains it.
        registered_ = runtime_.addSocket(readFd_, Pelix::SocketEvent::READ, handler_,
                                         "PipeStOutFd_r") == VEL_ERR_SUCCESS;
        closeFd(writeFd_);
    }

    void cleanup() {
        if (!valid_) {
            return;
        }
        if (callback_ && readFd_ >= 0) {
            // What the pipe holds now, and no more: a writer that goes on (a
            // child that ignores SIGTERM, a descendant that has the pipe too)
            // would otherwise keep the runtime's thread here for ever, and
            // with it the timer that is to send that child SIGKILL.
            int pending = 0;
            if (::ioctl(readFd_, FIONREAD, &pending) != 0) {
                pending = 0;
            }
            while (pending > 0) {
                const ssize_t n = readOnce(false, static_cast<size_t>(pending));
                if (n <= 0) {
                    break;
                }
                pending -= static_cast<int>(n);
            }
        }
        closeReadEnd();
        valid_ = false;
    }

    bool valid() const { return valid_; }
    bool registered() const { return registered_; }

    void handleEvent(const Pelix::SocketEvent& event) override {
        if (readFd_ < 0 || event.descriptor != readFd_) {
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "Inconsistent pipe and handler callback function is registered in runtime. \n");
            return;
        }
        if (readOnce(true, sizeof buffer_) == 0) {
            // Every writer has gone: nothing more can come.
            closeReadEnd();
        }
    }

  private:
    _vel_log* log() {
        vel_env* env = runtime_.getEnv();
        return env != nullptr ? env->log : nullptr;
    }

    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void closeReadEnd() {
        if (registered_) {
            runtime_.removeSocket(readFd_, Pelix::SocketEvent::READ);
            registered_ = false;
        }
        closeFd(readFd_);
    }

    // At most `most` bytes (and the buffer) read: their count, 0 at end of
    // file, -1 when nothing is waiting or on an error. An empty pipe is worth
    // a line only when the loop said it was readable.
    ssize_t readOnce(bool fromEvent, size_t most) {
        const ssize_t n = ::read(readFd_, buffer_, most < sizeof buffer_ ? most : sizeof buffer_);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (fromEvent) {
                    vel_log(log(), VEL_LOGLEVEL_ERROR,
                            "Nothing to read from the pipe. Waiting for the pipe to be filled.\n");
                }
            } else {
                vel_log(log(), VEL_LOGLEVEL_ERROR, "Failed to read the pipe. Errno = %d \n", errno);
            }
            return -1;
        }
        if (n > 0 && callback_) {
            callback_(std::string(buffer_, static_cast<size_t>(n)));
        }
        return n;
    }

    Pelix::Runtime& runtime_;
    std::shared_ptr<Pelix::ForwardingListener<Pelix::SocketEvent>> handler_ =
        std::make_shared<Pelix::ForwardingListener<Pelix::SocketEvent>>();
    Callback callback_;
    bool valid_ = false;
    bool registered_ = false;
    char buffer_[kReadSize];
    int readFd_ = -1;
    int writeFd_ = -1;
};

PipeHandler::PipeHandler(Pelix::Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {
    impl_->open(impl_);
}

PipeHandler::~PipeHandler() {
    impl_->cleanup();
}

void PipeHandler::setEventHandlerCallbackFn(Callback fn) {
    impl_->setCallback(std::move(fn));
}

std::shared_ptr<ChildInfoMap> PipeHandler::getPipeWriteMap() const {
    return impl_->writeMap();
}

void PipeHandler::addPipetoRuntime() {
    impl_->addToRuntime();
}

void PipeHandler::cleanup() {
    impl_->cleanup();
}

bool PipeHandler::isValid() const {
    return impl_->valid();
}

bool PipeHandler::isRegistered() const {
    return impl_->registered();
}

}  // namespace Talvern::Management

#include "cancellable.hpp"

#include <pybind11/pybind11.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace phonalis::python {

namespace {

// The cancel flags of the writes under way, set by SIGINT the moment it
// arrives: Python's own handler only notes the signal for the interpreter,
// which runs its handlers on the main thread at its next look (up to 100 ms
// later here), by which time a write could have been renamed into place.
constexpr int slotCount = 64;
std::atomic<std::atomic<bool>*> flags[slotCount];
std::mutex installing;
int writers = 0;          // InterruptWatch objects alive
bool installed = false;   // onInterrupt stands in front of Python's handler
struct sigaction pythons {};  // the handler onInterrupt hands the signal on to

static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free, "a signal handler reads the flags");

void onInterrupt(int signal, siginfo_t* info, void* context) {
    for (auto& flag : flags) {
        if (std::atomic<bool>* cancel = flag.load()) {
            cancel->store(true);
        }
    }
    if ((pythons.sa_flags & SA_SIGINFO) != 0) {
        pythons.sa_sigaction(signal, info, context);
    } else if (pythons.sa_handler != SIG_DFL && pythons.sa_handler != SIG_IGN) {
        pythons.sa_handler(signal);
    }
}

// Registers `cancel` with the handler for its lifetime; the handler stands
// in front of Python's while any is registered, and only where Python
// handles SIGINT (by default it raises KeyboardInterrupt).
class InterruptWatch {
public:
    explicit InterruptWatch(std::atomic<bool>& cancel) {
        for (int i = 0; i < slotCount && slot_ < 0; ++i) {
            std::atomic<bool>* none = nullptr;
            if (flags[i].compare_exchange_strong(none, &cancel)) {
                slot_ = i;
            }
        }
        const std::lock_guard lock(installing);
        if (writers++ == 0) {
            struct sigaction current {};
            sigaction(SIGINT, nullptr, &current);
            installed = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            if (installed) {
                pythons = current;
                struct sigaction ours = current;
                ours.sa_flags = current.sa_flags | SA_SIGINFO;
                ours.sa_sigaction = onInterrupt;
                sigaction(SIGINT, &ours, nullptr);
            }
        }
    }
    ~InterruptWatch() {
        if (slot_ >= 0) {
            flags[slot_].store(nullptr);
        }
        const std::lock_guard lock(installing);
        if (--writers == 0 && installed) {
            sigaction(SIGINT, &pythons, nullptr);
            installed = false;
        }
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    int slot_ = -1;
};

}  // namespace

void runCancellable(const std::function<void(const std::atomic<bool>& cancel)>& work) {
    std::atomic<bool> cancel{false};
    const InterruptWatch watch(cancel);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work(cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    for (;;) {
        bool over = false;
        {
            py::gil_scoped_release release;
            std::unique_lock lock(mutex);
            over = finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
        }
        if (PyErr_CheckSignals() != 0) {
            cancel = true;
            {
                py::gil_scoped_release release;
                worker.join();
            }
            throw py::error_already_set();
        }
        if (over) {
            break;
        }
    }
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace phonalis::python

#include "cancellable.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace phonalis::python {

void runCancellable(const std::function<void(const std::atomic<bool>& cancel)>& work) {
    std::atomic<bool> cancel{false};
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

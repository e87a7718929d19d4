// CallGate: lets one sample call at a time into a sampler, whose per-call
// state and generator serve one call only. A call from the thread that is
// already inside (Python code that the running call invoked) is refused: it
// could never wait for itself. A call from another thread waits for the
// running one to leave, without the interpreter lock, which the running call
// needs in order to finish; it handles signals while it waits, so a Ctrl-C
// still ends it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace sorvane {

class CallGate {
public:
    // Held by the call inside the gate; leaving the scope lets the next in.
    class [[nodiscard]] Turn {
    public:
        explicit Turn(CallGate& gate) : gate_(gate) {}
        ~Turn() { gate_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        CallGate& gate_;
    };

    // Called with the interpreter lock held, which it holds again on return.
    // Throws the re-entry error for the thread already inside, or the Python
    // error that a signal handler raised while waiting.
    Turn enter();

private:
    void wait_for_turn(std::thread::id thread);
    void leave();

    // Never held while the interpreter lock is being acquired: a thread that
    // holds the interpreter lock may take it.
    std::mutex mutex_;
    std::condition_variable left_;
    std::optional<std::thread::id> inside_;  // guarded by mutex_
};

}  // namespace sorvane

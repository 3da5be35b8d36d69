#include "base/input_hold.h"

bool InputHold::hold() {
    State expected = State::free;
    return state_.compare_exchange_strong(expected, State::held) || expected == State::held;
}

void InputHold::release() {
    State expected = State::held;
    if (state_.compare_exchange_strong(expected, State::free)) state_.notify_all();
}

bool InputHold::held() const {
    return state_.load() == State::held;
}

bool InputHold::close_if(const std::function<bool()>& ended) {
    for (;;) {
        State state = state_.load();
        if (state == State::closed) return true;
        if (state == State::held) {
            state_.wait(State::held);
            continue;
        }
        // Bytes the reader takes after `ended` looked are taken under a hold, which the
        // exchange below then finds. A hold taken and released in between answered all
        // it took, so the answer still holds.
        if (!ended()) return false;
        if (state_.compare_exchange_strong(state, State::closed)) return true;
    }
}

InputHold& stdin_hold() {
    // Never destroyed: the watchdog may still be waiting on it while the process exits.
    static InputHold* const hold = new InputHold;
    return *hold;
}

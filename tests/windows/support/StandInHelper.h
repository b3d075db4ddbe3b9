#pragma once
// For a window test that shows what the Helper's daemon made of a command: while this lasts, the
// one helper client talks to a socket of the test's own, where a stand-in daemon answers as its
// script says (absent(): nothing listens there). answer() has the client send "disable" and
// follows it to its end on the run loop.

#include "engine/TovrelHelper.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/FakeServer.h"

#include <memory>
#include <string>
#include <vector>

namespace wintest {

class StandInHelper {
public:
    explicit StandInHelper(std::vector<helpertest::Answer> script = {{}});
    // What the client made of one "disable" (or `command`; the registration must read enabled).
    TovrelHelper::Answering answer(const std::string& command = "disable");
    // The stand-in goes: nothing listens on the socket any more.
    void absent();
    helpertest::FakeServer* daemon() { return daemon_.get(); }

private:
    testenv::TempDir dir_;
    const std::string socket_;
    std::unique_ptr<TovrelHelper> client_;
    TovrelHelper::SharedScope scope_;
    std::unique_ptr<helpertest::FakeServer> daemon_;
};

}  // namespace wintest

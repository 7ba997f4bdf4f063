#pragma once
// The periodic ping to the server, run by the scheduler at the configured
// interval. Besides the transport's own keep-alives it lets the server see a live
// client, and a ping that cannot be sent closes the connection, so the connection
// thread reconnects.
#include "common/QWTask.h"
#include "common/QXLog.h"

class CKestrova4Communication;

class CKeepAliveTask final : public IQWTask {
    QX_CLASS_LOGGER("KestrovaQX.CKeepAliveTask")

public:
    explicit CKeepAliveTask(CKestrova4Communication& communication) noexcept : m_communication(communication) {}
    CKeepAliveTask(const CKeepAliveTask&) = delete;
    CKeepAliveTask& operator=(const CKeepAliveTask&) = delete;

    // Run at once, never postponed.
    void Prompt(TaskPromptResult& result) override { result = {}; }
    void DoIt() override;

private:
    CKestrova4Communication& m_communication;
};

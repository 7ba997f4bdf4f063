#include "common/LogLevels.h"

#include <log4cxx/level.h>

namespace qxlog {

void CreateLogLevels() noexcept
{
    try {
        for (const auto& level : {log4cxx::Level::getAll(), log4cxx::Level::getTrace(), log4cxx::Level::getDebug(),
                                  log4cxx::Level::getInfo(), log4cxx::Level::getWarn(), log4cxx::Level::getError(),
                                  log4cxx::Level::getFatal(), log4cxx::Level::getOff()})
            (void)level->toInt();
    } catch (...) {
        // Out of memory this early: the levels are then made at first use, as
        // log4cxx would anyway.
    }
}

} // namespace qxlog

#pragma once
// libpqxx binds std::optional parameters (absent → SQL NULL) once its full
// header set is in; this header makes sure it is.
#include <optional>

#include <pqxx/pqxx>

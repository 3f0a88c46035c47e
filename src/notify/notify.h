#pragma once

namespace quorvel::notify {}  // namespace quorvel::notify

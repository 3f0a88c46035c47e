#pragma once

namespace quorvel::diskinfo {}  // namespace quorvel::diskinfo

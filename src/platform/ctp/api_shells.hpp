// Released API objects stay valid (as inert shells) so that Join and other calls after Release are
// safe, as callers of the vendor API expect. They are freed when the process ends.
#pragma once

namespace fgctp {

void keep_released_shell(void* object, void (*destroy)(void*));

}  // namespace fgctp

/*
 * Returns the note only when the Landlock ABI number is zero or negative; a positive number gives
 * no text.
 */
#include "driver/files/confinement_note.h"

#include "base/confinement.h"

namespace vantrel::driver {

std::string unconfinedNote() {
  if (base::landlockAbi() > 0) return "";
  return "note: the kernel offers no Landlock: servers are not confined, only their "
         "secure_file_priv limits their files\n";
}

}  // namespace vantrel::driver

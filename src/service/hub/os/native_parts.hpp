// The release of the launch objects' platform parts (PlatformPart in
// os_process.hpp), for the platform's OS layer alone: included once there,
// after every Native struct has been defined, so that each is deleted as that
// platform defined it.
#pragma once

#include "service/hub/os/os_process.hpp"

namespace orvane::os {

template <class T>
void PlatformDeleter<T>::operator()(T* part) const {
  delete part;
}
template struct PlatformDeleter<ProgramFile::Native>;
template struct PlatformDeleter<ProgramFile::Copy::Native>;
template struct PlatformDeleter<CopyImage::Native>;
template struct PlatformDeleter<Process::Native>;

}  // namespace orvane::os

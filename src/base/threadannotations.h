// Documentary thread annotations: they expand to nothing and cost nothing,
// but say at the declaration which mutex guards a member and in which order
// two mutexes are taken, where a reader of the member looks first.
//
//   LAGSCOUT_GUARDED_BY(m)         read and written only with m held
//   LAGSCOUT_ACQUIRED_BEFORE(m)    this mutex is taken before m when both are held
//   LAGSCOUT_ACQUIRED_AFTER(m)     this mutex is taken after m when both are held
//   LAGSCOUT_WRITTEN_BY(thread)    written only on the named thread (free text)
//
// The compilers of the build understand none of them in a way that would
// hold for Qt's and the standard library's mutexes, so they are comments with
// a fixed shape.
#pragma once

#define LAGSCOUT_GUARDED_BY(mutex)
#define LAGSCOUT_ACQUIRED_BEFORE(mutex)
#define LAGSCOUT_ACQUIRED_AFTER(mutex)
#define LAGSCOUT_WRITTEN_BY(thread)

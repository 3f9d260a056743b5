// XDR filters for signed and unsigned 64-bit integers, under names of our own
// so that they never clash with the xdr_int64_t family of an RPC library.
//
// Wire form: the XDR hyper integer (RFC 4506): two 32-bit XDR units, the
// most significant first; signed values in two's complement. The routines
// reach the stream only through its putlong / getlong operations, so they
// work with any XDR stream (memory, record, stdio) and need no RPC library
// at link time.
//
// Both have the shape of an XDR filter: TRUE on success, FALSE when the
// stream cannot take or supply a unit (an encode may then have written the
// high word already; a failed decode leaves *value unchanged) or when the
// direction is unknown. XDR_FREE has nothing to free and returns TRUE.
// They keep no state: any thread may call them on a stream it owns.
#ifndef NUBIX_COMPAT_XDR_INT64_COMPAT_H
#define NUBIX_COMPAT_XDR_INT64_COMPAT_H

#include <stdint.h>
#include <sys/types.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#ifdef __cplusplus
extern "C" {
#endif

bool_t xdr_xint64_t(XDR* xdrs, int64_t* llp);
bool_t xdr_u_xint64_t(XDR* xdrs, u_int64_t* ullp);

#ifdef __cplusplus
}
#endif

#endif  // NUBIX_COMPAT_XDR_INT64_COMPAT_H

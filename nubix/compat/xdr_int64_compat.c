#include "nubix/compat/xdr_int64_compat.h"

// The two filters differ only in the signedness of the value; both go
// through this one on the unsigned bit pattern.
static bool_t xdr_64bits(XDR* xdrs, u_int64_t* v) {
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      // Each unit is passed as a long holding the unit's 32 bits, which is
      // what every stream's putlong truncates to.
      const long high = (long)(u_int32_t)(*v >> 32);
      const long low = (long)(u_int32_t)*v;
      if (!XDR_PUTLONG(xdrs, &high)) return FALSE;
      return XDR_PUTLONG(xdrs, &low);
    }
    case XDR_DECODE: {
      // getlong may sign-extend a unit or not, depending on the stream:
      // only its low 32 bits count.
      long high, low;
      if (!XDR_GETLONG(xdrs, &high)) return FALSE;
      if (!XDR_GETLONG(xdrs, &low)) return FALSE;
      *v = ((u_int64_t)(u_int32_t)high << 32) | (u_int32_t)low;
      return TRUE;
    }
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}

bool_t xdr_xint64_t(XDR* xdrs, int64_t* llp) {
  u_int64_t v = xdrs->x_op == XDR_ENCODE ? (u_int64_t)*llp : 0;
  if (!xdr_64bits(xdrs, &v)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) *llp = (int64_t)v;
  return TRUE;
}

bool_t xdr_u_xint64_t(XDR* xdrs, u_int64_t* ullp) {
  return xdr_64bits(xdrs, ullp);
}

// Reading a keyword of the current HDU quietly: a keyword that is absent
// or of another type is an answer, not a failure, and leaves the
// library's message stack as it was.
#ifndef FITSKEY_H
#define FITSKEY_H

#include <fitsio.h>

// Tells whether the current HDU's keyword holds the logical value true.
// Leaves the library's message stack as it was.
inline bool keytrue(fitsfile *fptr, const char *key)
{
	int st = 0, v = 0;
	fits_write_errmark();
	fits_read_key_log(fptr, key, &v, nullptr, &st);
	fits_clear_errmark();
	return st == 0 && v != 0;
}

// Reads an integer keyword of the current HDU into *v; false, with *v
// left as it was, when it is absent or not an integer.
inline bool keyll(fitsfile *fptr, const char *key, LONGLONG *v)
{
	int st = 0;
	LONGLONG n = 0;
	fits_write_errmark();
	fits_read_key_lnglng(fptr, key, &n, nullptr, &st);
	fits_clear_errmark();
	if (st != 0)
		return false;
	*v = n;
	return true;
}

#endif

// Keywords that belong to a table column but that the library does not
// renumber when it deletes one: the column forms of the WCS keywords
// (binary-table image arrays and pixel lists, with the long forms that
// WCSLIB reads and those that real cut-outs carry), and the IVOA TCOMMn,
// TUCDn and TUTYPn.  After the library has deleted a column, they follow
// the rule that it applies to its own TTYPEn, TFORMn, TUNITn ...: those of
// the deleted column are deleted, those of higher columns are renumbered
// down by one, with their values, comments and order untouched.
#ifndef COLKEYS_H
#define COLKEYS_H

#include <cstring>

#include <fitsio.h>

// The name forms, in the notation of the FITS standard:
//   i, j  an axis number, one digit 1-9
//   n, k  a column number 1-999
//   m     a parameter number 0-99
//   a     an alternate description, A-Z, or blank (absent)
//   b     an alternate description, A-Z, never blank: the blank form is
//         one of the library's own keywords, which it renumbers itself
//         (TCTYPn, TCUNIn, TCRVLn, TCDLTn, TCRPXn, TCROTn)
// Any other character stands for itself.  Numbers have no leading zero,
// and a name has at most 8 characters, so a form exists only for the
// numbers that fit.
static const char *const colkeyforms[] = {
	// Binary-table image arrays: axis keywords.
	"WCAXna",
	"iCTYPna", "iCTYna",
	"iCUNIna", "iCUNna",
	"iCRVLna", "iCRVna", "iCRVALn",
	"iCDLTna", "iCDEna", "iCDLna",
	"jCRPXna", "jCRPna",
	"ijPCna", "ijCDna",
	"iVn_ma", "iPVn_ma", "iSn_ma", "iPSn_ma",
	"iCROTna",
	"WCSNna",
	"iCNAna", "iCNAMna", "iCRDna", "iCRDEna", "iCSYna", "iCSYEna",
	"iCZPna", "iCZPHna", "iCPRna", "iCPERna",
	// Auxiliary keywords, shared by image arrays and pixel lists.
	"LONPna", "LATPna", "EQUIna", "RADEna", "RFRQna", "RWAVna",
	"SPECna", "SOBSna", "SSRCna", "VSYSna", "VANGna", "ZSOUna", "VSOUna",
	"OBSGXn", "OBSGYn", "OBSGZn", "OBSGLn", "OBSGBn", "OBSGHn",
	"MJDOBn", "DOBSn", "MJDAn", "DAVGn", "TRPOSn", "TRDIRn",
	// Pixel lists; in TPn_ka and TCn_ka both n and k are columns.
	"TCTYna", "TCTYPnb",
	"TCUNna", "TCUNInb",
	"TCRVna", "TCRVLnb",
	"TCDEna", "TCDLTnb",
	"TCRPna", "TCRPXnb",
	"TPn_ka", "TPCn_ka", "TCn_ka", "TCDn_ka",
	"TVn_ma", "TPVn_ma", "TSn_ma", "TPSn_ma",
	"TCROTnb",
	"TWCSna",
	"TCNAna", "TCNAMna", "TCRDna", "TCRDEna", "TCSYna", "TCSYEna",
	"TCZPna", "TCZPHna", "TCPRna", "TCPERna",
	// IVOA: a column's description, its UCD and its data-model type.
	"TCOMMn", "TUCDn", "TUTYPn",
};

enum { COLKEYVALS = 8 };

// Reads the number at *p: up to maxdigits digits, none leading zero
// unless the number is 0 itself and zero is allowed.  Returns -1 when
// there is none.
inline int colkeynumber(const char **p, int maxdigits, bool zero)
{
	const char *s = *p;
	int v = 0, d = 0;
	if (*s < '0' || *s > '9' || (*s == '0' && !zero))
		return -1;
	if (*s == '0') {
		*p = s + 1;
		return 0;
	}
	while (d < maxdigits && *s >= '0' && *s <= '9') {
		v = v * 10 + (*s++ - '0');
		d++;
	}
	*p = s;
	return v;
}

// Whether name has the form, all of it; the placeholders' values go into
// val, in their order in the form (an absent alternate as ' ').
inline bool colkeymatch(const char *form, const char *name, int *val)
{
	const char *p = name;
	int nv = 0;
	for (const char *f = form; *f; f++) {
		int v;
		switch (*f) {
		case 'i':
		case 'j':
			if (*p < '1' || *p > '9')
				return false;
			v = *p++ - '0';
			break;
		case 'n':
		case 'k':
			if ((v = colkeynumber(&p, 3, false)) < 0)
				return false;
			break;
		case 'm':
			if ((v = colkeynumber(&p, 2, true)) < 0)
				return false;
			break;
		case 'a':
		case 'b':
			if (*p >= 'A' && *p <= 'Z')
				v = *p++;
			else if (*f == 'a')
				v = ' ';
			else
				return false;
			break;
		default:
			if (*p++ != *f)
				return false;
			continue;
		}
		val[nv++] = v;
	}
	return *p == '\0';
}

// Writes the name of the form with these values into name.
inline void colkeyname(const char *form, const int *val, char *name)
{
	int nv = 0;
	for (const char *f = form; *f; f++) {
		if (strchr("ijnkm", *f))
			name += snprintf(name, 4, "%d", val[nv++]);
		else if (strchr("ab", *f)) {
			if (val[nv++] != ' ')
				*name++ = static_cast<char>(val[nv - 1]);
		} else
			*name++ = *f;
	}
	*name = '\0';
}

enum { COLKEY_OTHER, COLKEY_GONE, COLKEY_RENAMED };

// What becomes of the keyword on this card when column col of a table of
// ncols columns is deleted: COLKEY_GONE when it belongs to that column,
// COLKEY_RENAMED with its new name in newname when it belongs to a higher
// one, COLKEY_OTHER when it matches no form or refers only to lower
// columns, or to numbers past the last column, which the library leaves
// alone too.
inline int colkeyfate(const char *card, int col, int ncols, char *newname)
{
	char name[FLEN_KEYWORD];
	int val[COLKEYVALS];
	size_t len;

	// The name is the card's first 8 columns, blanks after it.
	strncpy(name, card, 8);
	name[8] = '\0';
	len = strlen(name);
	while (len > 0 && name[len - 1] == ' ')
		name[--len] = '\0';
	for (const char *form : colkeyforms) {
		if (!colkeymatch(form, name, val))
			continue;
		bool renamed = false;
		int nv = 0;
		for (const char *f = form; *f; f++) {
			if (!strchr("ijnkmab", *f))
				continue;
			int *v = &val[nv++];
			if (*f != 'n' && *f != 'k')
				continue;
			if (*v == col)
				return COLKEY_GONE;
			if (*v > col && *v <= ncols) {
				(*v)--;
				renamed = true;
			}
		}
		if (!renamed)
			return COLKEY_OTHER;
		colkeyname(form, val, newname);
		return COLKEY_RENAMED;
	}
	return COLKEY_OTHER;
}

// Whether the card's value is a string that goes on in a CONTINUE card:
// its last character is '&'.  The value starts in column 11, both on a
// keyword's card and on a CONTINUE card.
inline bool colkeycontinued(const char *card)
{
	const char *q = card;
	if (strlen(card) <= 10)
		return false;
	for (q += 10; *q == ' '; q++)
		;
	if (*q != '\'')
		return false;
	for (q++; *q; q++)
		if (*q == '\'') {
			if (q[1] != '\'')
				return q[-1] == '&';
			q++;
		}
	return false;
}

// Deletes the keyword at position keynum of the header, with the CONTINUE
// cards that carry the rest of its string value.
inline int colkeydelete(fitsfile *fptr, int keynum, const char *card, int *nkeys, int *status)
{
	char next[FLEN_CARD];
	bool more = colkeycontinued(card);
	fits_delete_record(fptr, keynum, status);
	(*nkeys)--;
	while (more && keynum <= *nkeys && *status == 0) {
		if (fits_read_record(fptr, keynum, next, status) || strncmp(next, "CONTINUE", 8) != 0)
			break;
		more = colkeycontinued(next);
		fits_delete_record(fptr, keynum, status);
		(*nkeys)--;
	}
	return *status;
}

// After the library has deleted column col of the current table, deletes
// the column keywords of that column that it left, and renumbers those of
// the higher columns.  The keywords of the deleted column all go first,
// so no new name can be that of one still to go; then each is renamed
// where it stands, by its position and never by its name, with the rest
// of its card as it was.
inline int colkeysfollow(fitsfile *fptr, int col, int *status)
{
	char card[FLEN_CARD], newname[FLEN_KEYWORD];
	int ncols = 0, nkeys = 0, more = 0, keynum;

	if (*status != 0)
		return *status;
	// The table had one column more before the library deleted it.
	fits_get_num_cols(fptr, &ncols, status);
	ncols++;
	fits_get_hdrspace(fptr, &nkeys, &more, status);
	for (keynum = 1; keynum <= nkeys && *status == 0;) {
		if (fits_read_record(fptr, keynum, card, status) == 0 &&
		    colkeyfate(card, col, ncols, newname) == COLKEY_GONE)
			colkeydelete(fptr, keynum, card, &nkeys, status);
		else
			keynum++;
	}
	for (keynum = 1; keynum <= nkeys && *status == 0; keynum++) {
		if (fits_read_record(fptr, keynum, card, status) == 0 &&
		    colkeyfate(card, col, ncols, newname) == COLKEY_RENAMED) {
			// The card as read may end before its 80th column.
			size_t len = strlen(card), nlen = strlen(newname);
			if (len < 80)
				memset(card + len, ' ', 80 - len);
			card[80] = '\0';
			memcpy(card, newname, nlen);
			memset(card + nlen, ' ', 8 - nlen);
			fits_modify_record(fptr, keynum, card, status);
		}
	}
	return *status;
}

#endif

// fitsmake - the FITS files of the completion test, and the library's own
// view of a file's HDUs to hold the completion's against
//
//   fitsmake fixture FILE     primary HDU; tables EVENTS, OTHER and LIST
//   fitsmake heap FILE        tables with a heap, and an image between
//   fitsmake var FILE         a table with a variable-length column
//   fitsmake compressed FILE  a tile-compressed image
//   fitsmake groups FILE      a random-groups primary HDU, an image with
//                             an axis of 0 and a table "mixed" with a blank
//                             column name, a quote and a space in names
//   fitsmake list FILE        each HDU as the library reads it: a line
//                             H, number, kind (table, image, other),
//                             EXTNAME; after a table, a line C, number,
//                             "column", name for each column with a
//                             TTYPEn; tab between

#include <cstdio>
#include <cstring>
#include <string>

#include <fitsio.h>

#include "fitsfix.h"

static int writegroups(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	// 5 groups of 2 parameters and a 3 x 4 array, 32-bit floats: 280
	// bytes of data in one record.
	long naxes[] = {0, 3, 4};
	fits_write_grphdr(f, 1, -32, 3, naxes, 2, 5, 1, &st);
	float g[5 * (2 + 12)];
	for (int i = 0; i < 5 * 14; i++)
		g[i] = static_cast<float>(i);
	fits_write_grppar_flt(f, 1, 1, 5 * 14, g, &st);

	long none[] = {7, 0};
	fits_create_img(f, 16, 2, none, &st);
	fits_write_key_str(f, "EXTNAME", "EMPTY", nullptr, &st);

	const char *tt[] = {"Flux Density", "", "it's", "N"};
	const char *tf[] = {"1E", "1J", "1I", "1K"};
	fits_create_tbl(f, BINARY_TBL, 3, 4, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "mixed", &st);
	long long n[] = {1, 2, 3};
	fits_write_col(f, TLONGLONG, 4, 1, 1, 3, n, &st);
	fits_close_file(f, &st);
	return st;
}

static int list(const char *path)
{
	fitsfile *f;
	int st = 0, nhdu = 0;
	if (fits_open_file(&f, path, READONLY, &st))
		return st;
	fits_get_num_hdus(f, &nhdu, &st);
	for (int h = 1; h <= nhdu && st == 0; h++) {
		int type;
		fits_movabs_hdu(f, h, &type, &st);
		char ext[FLEN_VALUE] = "";
		int kst = 0;
		fits_read_key(f, TSTRING, "EXTNAME", ext, nullptr, &kst);
		const char *kind = type == IMAGE_HDU ? "image" : "table";
		if (fits_is_compressed_image(f, &kst))
			kind = "image";
		printf("H\t%d\t%s\t%s\n", h - 1, kind, ext);
		if (strcmp(kind, "table") != 0)
			continue;
		int ncols = 0;
		fits_get_num_cols(f, &ncols, &st);
		for (int c = 1; c <= ncols; c++) {
			char key[FLEN_KEYWORD], val[FLEN_VALUE] = "";
			kst = 0;
			snprintf(key, sizeof key, "TTYPE%d", c);
			if (fits_read_key(f, TSTRING, key, val, nullptr, &kst) == 0 && val[0])
				printf("C\t%d\tcolumn\t%s\n", h - 1, val);
		}
	}
	fits_close_file(f, &st);
	return st;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: fitsmake fixture|heap|var|compressed|groups|list FILE\n");
		return 2;
	}
	std::string what = argv[1], path = argv[2];
	int st;
	if (what == "fixture")
		st = writefixture(path, 20, true);
	else if (what == "heap")
		st = writeheapfixture(path);
	else if (what == "var")
		st = writevarfixture(path);
	else if (what == "compressed")
		st = writecompressed(path);
	else if (what == "groups")
		st = writegroups(path);
	else if (what == "list")
		st = list(argv[2]);
	else
		st = -1;
	if (st != 0) {
		fits_report_error(stderr, st);
		fprintf(stderr, "fitsmake %s %s: failed (%d)\n", argv[1], argv[2], st);
		return 1;
	}
	return 0;
}

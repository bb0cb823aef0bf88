// fitssample - write a sample FITS table, or show a table's columns
//
//   fitssample make FILE NROWS [NTABLES]
//                                primary HDU and a binary table of NROWS
//                                rows in eight typed columns (or NTABLES
//                                such tables, one after another)
//   fitssample search FILE NROWS primary HDU and a pulsar search-mode
//                                table (SUBINT) of NROWS rows of 2 MB:
//                                2048 samples of 1024 channels, 8 bits
//   fitssample show FILE[HDU]    the table's column names and row count

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

// Generates synthetic FITS files through CFITSIO, or prints a table's layout; main picks the
// routine from the first word and the argument count. CFITSIO calls that create, write or read do
// nothing once status is positive, so the routines chain them on one status, test it in their
// loops and report a failure once at the end. The data come from row numbers or a fixed seed, so
// the same arguments give the same values. The process exits with 0 on success, 1 on a CFITSIO
// error and 2 on bad usage.
static int makefile(const char *name, long long nrows, int ntables)
{
	fitsfile *fptr;
	int status = 0;
	const char *ttype[] = {"ID", "TIME", "RA", "DEC", "FLUX", "FLAG", "NAME", "SPECTRUM"};
	const char *tform[] = {"1J", "1D", "1D", "1D", "1D", "1I", "16A", "4E"};
	const char *tunit[] = {"", "s", "deg", "deg", "Jy", "", "", "Jy"};
	// The leading '!' makes CFITSIO replace an existing file instead of failing.
	std::string out = std::string("!") + name;

	fits_create_file(&fptr, out.c_str(), &status);
	// Zero axes give a primary HDU without data; a table can only be an extension after it.
	fits_create_img(fptr, 8, 0, nullptr, &status);

	// The buffers hold one chunk, so memory use does not grow with NROWS.
	const long long chunk = 65536;
	std::vector<int> id(chunk);
	std::vector<double> d(chunk);
	std::vector<short> flag(chunk);
	std::vector<float> spectrum(4 * chunk);
	std::vector<std::string> names(chunk);
	std::vector<char *> np(chunk);
	for (int t = 0; t < ntables && status == 0; t++) {
		// The table starts with 0 rows and grows as the columns are written.
		fits_create_tbl(fptr, BINARY_TBL, 0, 8, const_cast<char **>(ttype),
		                const_cast<char **>(tform), const_cast<char **>(tunit),
		                "SOURCES", &status);
		for (long long first = 1; first <= nrows && status == 0; first += chunk) {
			// With 100000 rows the passes write 65536 and then 34464; with 0 rows the loop is
			// skipped and the table stays empty.
			long long n = nrows - first + 1 < chunk ? nrows - first + 1 : chunk;
			for (long long i = 0; i < n; i++) {
				long long r = first + i;
				id[i] = static_cast<int>(r);
				flag[i] = static_cast<short>(r % 3);
				for (int k = 0; k < 4; k++)
					spectrum[4 * i + k] = static_cast<float>(r) + 0.25f * k;
				names[i] = "src" + std::to_string(r);
				// Taken after the assignment, which may move the string's storage.
				np[i] = &names[i][0];
			}
			fits_write_col(fptr, TINT, 1, first, 1, n, id.data(), &status);
			// The four double columns share one buffer, refilled for each: row 10 gets 7, 8, 9 and
			// 10.
			for (int c = 2; c <= 5; c++) {
				for (long long i = 0; i < n; i++)
					d[i] = (first + i) * 0.5 + c;
				fits_write_col(fptr, TDOUBLE, c, first, 1, n, d.data(), &status);
			}
			fits_write_col(fptr, TSHORT, 6, first, 1, n, flag.data(), &status);
			fits_write_col(fptr, TSTRING, 7, first, 1, n, np.data(), &status);
			// The count is in elements, not rows: four per row, running on from one row into the
			// next.
			fits_write_col(fptr, TFLOAT, 8, first, 1, 4 * n, spectrum.data(), &status);
		}
	}
	fits_close_file(fptr, &status);
	if (status)
		fits_report_error(stderr, status);
	return status ? 1 : 0;
}

// A search-mode table as pulsar backends write it: per row, the subintegration's
// length and offset, each channel's frequency, weight, offset and scale, and
// the samples. One row of each column at a time: a row is 2 MB.
static int makesearch(const char *name, long long nrows)
{
	// NDATA is 2097152 and must agree with the repeat count of DATA in tform and with the product
	// in TDIM7.
	enum { NCHAN = 1024, NPOL = 1, NSBLK = 2048, NDATA = NCHAN * NPOL * NSBLK };
	fitsfile *fptr;
	int status = 0;
	const char *ttype[] = {"TSUBINT", "OFFS_SUB", "DAT_FREQ", "DAT_WTS", "DAT_OFFS", "DAT_SCL", "DATA"};
	const char *tform[] = {"1D", "1D", "1024D", "1024E", "1024E", "1024E", "2097152B"};
	const char *tunit[] = {"s", "s", "MHz", "", "", "", "Jy"};
	std::string out = std::string("!") + name;
	const double tsamp = 64e-6, tsubint = NSBLK * tsamp;

	fits_create_file(&fptr, out.c_str(), &status);
	fits_create_img(fptr, 8, 0, nullptr, &status);
	fits_create_tbl(fptr, BINARY_TBL, 0, 7, const_cast<char **>(ttype),
	                const_cast<char **>(tform), const_cast<char **>(tunit),
	                "SUBINT", &status);
	// The first axis varies fastest, so the 1024 channels of one sample lie together.
	fits_write_key(fptr, TSTRING, "TDIM7", const_cast<char *>("(1,1024,1,2048)"),
	               "samples: bins, channels, polarisations, samples", &status);
	int nchan = NCHAN, npol = NPOL, nsblk = NSBLK, nbits = 8;
	double tbin = tsamp;
	fits_write_key(fptr, TINT, "NCHAN", &nchan, "channels", &status);
	fits_write_key(fptr, TINT, "NPOL", &npol, "polarisations", &status);
	fits_write_key(fptr, TINT, "NSBLK", &nsblk, "samples per row", &status);
	fits_write_key(fptr, TINT, "NBITS", &nbits, "bits per sample", &status);
	fits_write_key(fptr, TDOUBLE, "TBIN", &tbin, "[s] sample time", &status);

	std::vector<double> freq(NCHAN);
	std::vector<float> wts(NCHAN, 1.0f), offs(NCHAN * NPOL, 0.0f), scl(NCHAN * NPOL, 1.0f);
	std::vector<unsigned char> data(NDATA);
	// Frequencies descend, from 1581.5 in channel 0 to 1325.75 in channel 1023.
	for (int c = 0; c < NCHAN; c++)
		freq[c] = 1581.5 - 0.25 * c;
	// The state carries over from row to row, so rows differ; unsigned overflow wraps by
	// definition.
	unsigned int x = 12345;
	for (long long r = 1; r <= nrows && status == 0; r++) {
		// The offset is the row's midpoint: 0.065536 s for row 1, 0.196608 s for row 2.
		double len = tsubint, mid = (r - 0.5) * tsubint;
		for (int k = 0; k < NDATA; k++) {
			x = x * 1103515245u + 12345u;
			// The top byte is used because the low bits of such a generator repeat after short
			// periods.
			data[k] = static_cast<unsigned char>(x >> 24);
		}
		// One channel per row gets zero weight: channel 1 in row 1, channel 0 in row 1024.
		wts[r % NCHAN] = 0.0f;
		fits_write_col(fptr, TDOUBLE, 1, r, 1, 1, &len, &status);
		fits_write_col(fptr, TDOUBLE, 2, r, 1, 1, &mid, &status);
		fits_write_col(fptr, TDOUBLE, 3, r, 1, NCHAN, freq.data(), &status);
		fits_write_col(fptr, TFLOAT, 4, r, 1, NCHAN, wts.data(), &status);
		fits_write_col(fptr, TFLOAT, 5, r, 1, NCHAN * NPOL, offs.data(), &status);
		fits_write_col(fptr, TFLOAT, 6, r, 1, NCHAN * NPOL, scl.data(), &status);
		fits_write_col(fptr, TBYTE, 7, r, 1, NDATA, data.data(), &status);
		// Restored after the write, or zero weights would pile up over the rows.
		wts[r % NCHAN] = 1.0f;
	}
	fits_close_file(fptr, &status);
	if (status)
		fits_report_error(stderr, status);
	return status ? 1 : 0;
}

static int showfile(const char *name)
{
	fitsfile *fptr;
	int status = 0, ncols = 0;
	LONGLONG nrows = 0;
	char hduname[FLEN_VALUE] = "";

	// Without an HDU in the name, this moves to the first table in the file.
	if (fits_open_table(&fptr, name, READONLY, &status) == 0) {
		fits_get_num_rowsll(fptr, &nrows, &status);
		fits_get_num_cols(fptr, &ncols, &status);
		// A separate status, so a table without EXTNAME is still listed, with an empty name.
		int st = 0;
		fits_read_key(fptr, TSTRING, "EXTNAME", hduname, nullptr, &st);
		printf("  table %s: %lld rows, %d columns:", hduname, nrows, ncols);
		for (int c = 1; c <= ncols && status == 0; c++) {
			char key[FLEN_KEYWORD], val[FLEN_VALUE];
			fits_make_keyn("TTYPE", c, key, &status);
			fits_read_key(fptr, TSTRING, key, val, nullptr, &status);
			printf(" %s", val);
		}
		printf("\n");
		fits_close_file(fptr, &status);
	}
	if (status)
		fits_report_error(stderr, status);
	return status ? 1 : 0;
}

int main(int argc, char **argv)
{
	// NTABLES defaults to 1. Text that is not a number reads as 0, which for NROWS gives empty
	// tables.
	if ((argc == 4 || argc == 5) && strcmp(argv[1], "make") == 0)
		return makefile(argv[2], atoll(argv[3]), argc == 5 ? atoi(argv[4]) : 1);
	if (argc == 4 && strcmp(argv[1], "search") == 0)
		return makesearch(argv[2], atoll(argv[3]));
	if (argc == 3 && strcmp(argv[1], "show") == 0)
		return showfile(argv[2]);
	fprintf(stderr, "usage: fitssample make FILE NROWS [NTABLES] | fitssample search FILE NROWS | "
	                "fitssample show FILE[HDU]\n");
	return 2;
}

/* A host of the installed kit that keeps its user's map: map_keeper MAP FOLDER.
 * It loads MAP (the map of an earlier session), saves it as FOLDER/my.map,
 * then loads a file of zeros by mistake (what an interrupted copy or a
 * preallocated download leaves) and saves again. The file of zeros must be
 * refused and change nothing, so that the second save writes the map again:
 * my.map keeps its map and loads. Prints "map keeper: ok" and returns 0 when
 * every check passes, else 1 with a line per failure on standard error. */
#include <orbweave/orbweave.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check(int condition, const char* what) {
  if (!condition) fprintf(stderr, "map keeper: %s\n", what);
  return condition ? 0 : 1;
}

/* The length of a file, -1 when it cannot be opened. */
static long file_size(const char* path) {
  FILE* file = fopen(path, "rb");
  long size;
  if (file == NULL) return -1;
  if (fseek(file, 0, SEEK_END) != 0) {
    fclose(file);
    return -1;
  }
  size = ftell(file);
  fclose(file);
  return size;
}

int main(int argc, char** argv) {
  enum { kZeroBytes = 839 * 1024 };
  char map[4096], zeros[4096];
  int failures = 0;
  long saved, saved_again;
  orbweave_vector_2 first, after_zeros, reloaded;
  FILE* file;
  char* nothing;
  if (argc != 3) {
    fprintf(stderr, "usage: map_keeper MAP FOLDER\n");
    return 2;
  }
  snprintf(map, sizeof map, "%s/my.map", argv[2]);
  snprintf(zeros, sizeof zeros, "%s/download.map", argv[2]);
  nothing = calloc(kZeroBytes, 1);
  file = fopen(zeros, "wb");
  if (nothing == NULL || file == NULL || fwrite(nothing, 1, kZeroBytes, file) != kZeroBytes) return 2;
  fclose(file);
  free(nothing);

  orbweave_create(240, 320, 320, 240, ORBWEAVE_GRAY_8, "x86_64");
  orbweave_load_map(argv[1]);
  first = orbweave_get_image_dimensions();
  failures += check(first.x == 320 && first.y == 240, "the earlier session's map loads");
  orbweave_save_current_map(map);
  saved = file_size(map);
  failures += check(saved > 1000, "the map is saved");

  orbweave_load_map(zeros);
  after_zeros = orbweave_get_image_dimensions();
  failures += check(after_zeros.x == first.x && after_zeros.y == first.y,
                    "a file of zeros changes nothing: the map stays tracked");
  orbweave_save_current_map(map);
  saved_again = file_size(map);
  failures += check(saved_again > saved / 2, "the second save writes the map again, not an empty one");

  orbweave_reset();
  orbweave_load_map(map);
  reloaded = orbweave_get_image_dimensions();
  failures += check(reloaded.x == first.x && reloaded.y == first.y, "the kept map loads");
  orbweave_destroy();
  if (failures == 0) printf("map keeper: ok\n");
  return failures == 0 ? 0 : 1;
}

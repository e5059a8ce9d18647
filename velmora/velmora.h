/* The host's input library, as the I/O back end calls it. */
#ifndef VELMORA_H
#define VELMORA_H

#ifdef __cplusplus
extern "C" {
#endif

int input_init(void *a, void *b, void *c);
int mapper_config_load(const char *name);
void input_fini(void);

#ifdef __cplusplus
}
#endif

#endif

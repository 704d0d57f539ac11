/* SPDX-License-Identifier: MIT */
/* CGI body reader: takes the request body in and hands it out as text. */
#ifndef CGIPARSER_H
#define CGIPARSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Takes in exactly content_length bytes of the request body. Returns 0 when
 * the body has been taken in, anything else when it has not. */
int CGI_save_env(long content_length);

/* The body taken in by CGI_save_env, NUL-terminated, owned by the reader and
 * valid until CGI_cleanup; none before a successful CGI_save_env. */
const char *CGI_get_query(void);

/* Releases what CGI_save_env took in. */
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
